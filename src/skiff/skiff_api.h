// skiff's client of the scripting protocol (any option selects it): the request line it
// writes, built with libc only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/percent_encoding.h"

// A reply line "TAG PAYLOAD" taken apart; the payload points into the line.
struct skiff_reply_line {
    std::string tag;
    const char* payload;
    size_t length;
};

inline skiff_reply_line skiff_split_reply_line(const std::string& line) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return {line, "", 0};
    return {line.substr(0, blank), line.c_str() + blank + 1, line.size() - blank - 1};
}

// A result line's payload "STATUS REST": false unless STATUS is a number from 0 to 254.
inline bool skiff_result_status(const char* payload, int* status, const char** rest) {
    char* end = nullptr;
    const long value = strtol(payload, &end, 10);
    if (end == payload || value < 0 || value > 254) return false;
    *status = static_cast<int>(value);
    *rest = *end == ' ' ? end + 1 : end;
    return true;
}

struct skiff_options {
    bool json = false;
    int timeout = 30;
    bool timeout_given = false;
    bool quiet_success = false;  // with json: a successful command's result line is not printed
    std::string device;
    bool progress = false;
};

// The request line, LF included.
inline std::string skiff_api_request(const skiff_options& options, const std::string& cmd,
                                     const std::vector<std::string>& args) {
    std::string line = "v=1 cmd=" + percent_encode(cmd);
    line += options.json ? " format=json" : " format=text";
    line += " timeout=" + std::to_string(options.timeout);
    if (!options.device.empty()) line += " device=" + percent_encode(options.device);
    if (options.progress) line += " progress=1";
    for (const std::string& arg : args) line += " arg=" + percent_encode(arg);
    line += '\n';
    return line;
}

// Runs skiff with options (or with the stream words "watch" and "wait"); returns its exit status.
int skiff_api_main(int argc, char** argv);
// A connection to the daemon's socket, its server checked; -1 after a line on standard error.
// A daemon not yet there is tried again for about 3 s, at most `timeout_s`.
int skiff_api_connect(const char* socket_path, int timeout_s);
// Writes the whole request; a failure is left for the reply's reading to find.
void skiff_api_send(int fd, const std::string& request);
// "watch" and "wait" (skiff_events.cpp): `words` are what follows the verb.
int skiff_events_main(skiff_options options, const char* socket_path, const std::string& verb,
                      const std::vector<std::string>& words);
// One command on the scripting socket, its reply printed as for "skiff [options] COMMAND".
int skiff_api_command(const char* socket_path, const skiff_options& options, const std::string& cmd,
                      const std::vector<std::string>& args);
// "scan on --for SECONDS": the devices found while scanning that long, then "scan off".
// `filter`: the words of "scan on" other than --for (the discovery filter).
int skiff_scan_for(const skiff_options& options, const char* socket_path, int seconds,
                   const std::vector<std::string>& filter = {});
// The streams' option parsing shares skiff's: "-t SECONDS" and the like.
bool skiff_parse_seconds(const char* text, int* seconds);
// The command list of skiff's usage text (skiff.cpp).
void print_command_list(FILE* out);
