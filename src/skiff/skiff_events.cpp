// skiff watch and skiff wait: a stream request on the scripting protocol's socket, its event
// lines on standard output as they come (or, for received Serial Port data, the bytes in a
// file), until the peer closes, the wait is over or the time given is up.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "skiff/skiff_api.h"
#include "common/exit_status.h"

namespace {

// Turns the words after "watch" or "wait" into one request, keeps a single connection open and
// acts on each reply line as it arrives. Options are gathered into a session, which the read loop
// and the line handlers share; a handler ends the stream by setting the session's end flag and
// exit status, and the loop looks at that flag before it takes another line. With an output file
// the event lines are parsed and their hex data written as bytes; otherwise they are printed as
// received. The timed scan keeps its own event connection and runs "scan on" and "scan off" over
// separate ones.
constexpr int STATUS_LOST = 1;
// The same 3 that skiff_api_main returns when it cannot make a file path absolute, so callers see
// one status for file trouble.
constexpr int STATUS_FILE = 3;
// Counted without the closing LF, and equal to the limit skiff_api.cpp puts on ordinary commands.
constexpr size_t REQUEST_MAX = 16384;

// The pointers borrow from the words given to skiff_events_main, so those words must outlive the
// run.
struct stream_options {
    bool wait = false;
    std::vector<std::string> kinds;
    std::vector<std::string> matches;
    const char* output = nullptr;  // received SPP data to this file ("-": standard output)
    int quiet = 0;                 // with output: seconds without data that end it
    const char* ready = nullptr;   // a file created once the daemon has the subscription
    bool decoded = false;          // adverts with their decoded form
};

// A null `word` leaves out the colon and the value, so a missing option value can be passed
// straight on.
int usage(const char* what, const char* word) {
    fprintf(stderr, "skiff: %s%s%s\n", what, word ? ": " : "", word ? word : "");
    fprintf(stderr, "Try 'skiff --help'.\n");
    return API_STATUS_USAGE;
}

// Monotonic, so that setting the system clock neither shortens nor stretches a time-out.
long long now_ms() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A write may take part of the data, so the rest is offered again from where it stopped. A write
// of 0 bytes counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t done = write(fd, data, length);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        length -= static_cast<size_t>(done);
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte: "4a" gives 4 << 4 | 10 = 74. No digits give an empty result and
// success; an odd count or a character that is no hex digit gives false, in the latter case with
// `out` partly filled.
bool hex_decode(const char* hex, size_t digits, std::string* out) {
    if (digits % 2) return false;
    out->clear();
    out->reserve(digits / 2);
    for (size_t i = 0; i < digits; i += 2) {
        const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high << 4 | low));
    }
    return true;
}

// `json` is passed apart from options.json because the output mode asks for text whatever -j says.
// A time-out is sent for a wait with -t; a watch's time is kept by run() alone. Fields are parted
// by blanks and the line ends at LF, hence the percent-encoding of kinds and matches.
std::string request_line(const skiff_options& options, const stream_options& stream, bool json) {
    std::string line = std::string("v=1 cmd=") + (stream.wait ? "wait" : "watch");
    line += json ? " format=json" : " format=text";
    if (stream.wait && options.timeout_given) line += " timeout=" + std::to_string(options.timeout);
    for (const auto& kind : stream.kinds) line += " kind=" + percent_encode(kind);
    for (const auto& match : stream.matches) line += " match=" + percent_encode(match);
    if (stream.decoded) line += " decoded=1";
    line += '\n';
    return line;
}

struct session {
    skiff_options options;
    stream_options stream;
    // Stays -1 without --output, and may be standard output itself, which is not ours to close.
    int output_fd = -1;
    long long output_bytes = 0;
    long long last_data_ms = 0;  // 0 before the first data
    bool ready = false;
    bool matched = false;
    bool ended = false;  // the stream is over: `status` holds the exit status
    // Holds when the loop is left without finish(), as after a failed poll.
    int status = API_STATUS_UNREACHABLE;
};

// Does not leave the loop by itself: run() tests `ended` before each line and each read, so
// callers return right after it and later lines stay unhandled.
void finish(session* s, int status) {
    s->ended = true;
    s->status = status;
}

// The file tells a waiting script that events from now on will be seen, so it may be created only
// after the daemon's "ready" line. If it can't be created the stream ends, since the script would
// wait for it in vain.
void mark_ready(session* s) {
    s->ready = true;
    if (!s->stream.ready) return;
    const int fd = open(s->stream.ready, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fprintf(stderr, "skiff: cannot create %s: %s\n", s->stream.ready, strerror(errno));
        finish(s, STATUS_FILE);
        return;
    }
    close(fd);
}

// One event of the output mode, in the text rendering: "TIME KIND name=value ...".
void output_event(session* s, const char* payload, size_t length) {
    const std::string line(payload, length);
    // A gap in the events is a gap in the file, so the transfer ends as failed at once.
    if (line.rfind("events lost: ", 0) == 0) {
        fflush(stdout);
        fprintf(stderr, "skiff: %s; %s misses data\n", line.c_str(), s->stream.output);
        finish(s, STATUS_LOST);
        return;
    }
    // The kind stands between the first two blanks: in "T spp-data x=1" they are at 1 and 10, so
    // 10 - 1 - 1 = 8 characters are taken. Without a second blank the kind runs to the end of the
    // line.
    const size_t kind_start = line.find(' ');
    if (kind_start == std::string::npos) return;
    const size_t kind_end = line.find(' ', kind_start + 1);
    const std::string kind = line.substr(kind_start + 1, kind_end == std::string::npos ? std::string::npos
                                                                                      : kind_end - kind_start - 1);
    if (kind == "spp-disconnected") {
        // The bytes went to the file; the end is told where the events would go.
        if (strcmp(s->stream.output, "-") != 0) printf("%s\n", line.c_str());
        finish(s, API_STATUS_SUCCESS);
        return;
    }
    if (kind != "spp-data") return;
    // The bytes are the last field, in hex digits, which never need quotes.
    const size_t data = line.rfind(" data=");
    std::string bytes;
    // The 6 is the length of " data=": with the field found at 30 in a line of 40 characters, the
    // digits start at 36 and the 4 of them make 2 bytes.
    if (data == std::string::npos || !hex_decode(line.c_str() + data + 6, line.size() - data - 6, &bytes)) {
        fprintf(stderr, "skiff: unreadable spp-data event: %.80s\n", line.c_str());
        finish(s, STATUS_LOST);
        return;
    }
    if (!write_all(s->output_fd, bytes.data(), bytes.size())) {
        fprintf(stderr, "skiff: cannot write %s: %s\n", s->stream.output, strerror(errno));
        finish(s, STATUS_FILE);
        return;
    }
    s->output_bytes += static_cast<long long>(bytes.size());
    // Taken after the write, so that time spent on a slow disk or pipe does not count as quiet.
    s->last_data_ms = now_ms();
}

// One line of the reply: "ready ...", "event PAYLOAD", "result STATUS PAYLOAD"; others skipped.
void handle(session* s, const std::string& line) {
    const auto [tag, payload, length] = skiff_split_reply_line(line);
    if (tag == "ready") {
        mark_ready(s);
    } else if (tag == "event") {
        if (s->stream.output) {
            output_event(s, payload, length);
            return;
        }
        fwrite(payload, 1, length, stdout);
        fputc('\n', stdout);
        // Flushed for each event, since standard output into a pipe is block-buffered and a reader
        // would otherwise see events late.
        fflush(stdout);
        if (s->stream.wait) s->matched = true;
    } else if (tag == "result") {
        int status;
        const char* rest;
        // A result line without a readable status is skipped, and the stream goes on.
        if (!skiff_result_status(payload, &status, &rest)) return;
        // Only events go to standard output; a refusal or a time-out is said on standard error.
        if (status != 0) {
            fflush(stdout);
            fprintf(stderr, "skiff: %s\n", rest);
        }
        finish(s, status);
    }
}

int run(session* s, const char* socket_path) {
    // output_event() reads the text rendering, so -j has no effect on the request when there is an
    // output file.
    const bool json = s->options.json && !s->stream.output;
    const std::string request = request_line(s->options, s->stream, json);
    if (request.size() - 1 > REQUEST_MAX) return usage("request longer than 16384 bytes", nullptr);
    const int fd = skiff_api_connect(socket_path, s->options.timeout);
    if (fd < 0) return API_STATUS_UNREACHABLE;
    skiff_api_send(fd, request);

    // A wait's time-out is the daemon's; ours only guards against a daemon that says nothing.
    const long long started = now_ms();
    // In milliseconds, -1 for no limit. With -t 10 a watch gets 10000 and a wait 15000, which
    // leaves the daemon 5 s to send its own time-out result first.
    const long long limit_ms = s->options.timeout_given
                                   ? static_cast<long long>(s->options.timeout) * 1000 + (s->stream.wait ? 5000 : 0)
                                   : -1;
    std::string pending;
    char chunk[65536];
    while (!s->ended) {
        long long wait_ms = -1;
        if (limit_ms >= 0) wait_ms = started + limit_ms - now_ms();
        // The quiet time starts with the first data, so a sender that is slow to begin does not
        // end the transfer.
        if (s->stream.quiet && s->last_data_ms) {
            // With -q 3, data last written at 10000 and the time now 12500, 500 ms are left. This
            // check comes before the overall limit: if both have run out, the transfer counts as
            // complete.
            const long long quiet_left = s->last_data_ms + s->stream.quiet * 1000LL - now_ms();
            if (quiet_left <= 0) {
                finish(s, API_STATUS_SUCCESS);
                break;
            }
            // The poll sleeps until the nearer of the two limits; a negative wait_ms means that no
            // overall limit is set.
            if (wait_ms < 0 || quiet_left < wait_ms) wait_ms = quiet_left;
        }
        if (limit_ms >= 0 && started + limit_ms - now_ms() <= 0) {
            // A watch that ran its time is done; a wait or a transfer that did not end is not.
            finish(s, !s->stream.wait && !s->stream.output ? API_STATUS_SUCCESS : API_STATUS_TIMEOUT);
            if (s->status == API_STATUS_TIMEOUT) {
                fflush(stdout);
                fprintf(stderr, "skiff: %s within %d s\n", s->stream.output ? "the transfer did not end" : "no event",
                        s->options.timeout);
            }
            break;
        }
        pollfd readable = {fd, POLLIN, 0};
        // The cast holds: skiff_parse_seconds takes at most six digits, so even a wait's limit is
        // 999999000 + 5000 ms, below the largest int.
        const int ready = poll(&readable, 1, wait_ms < 0 ? -1 : static_cast<int>(wait_ms));
        if (ready < 0 && errno == EINTR) continue;
        // The top of the loop works out which limit ran out and what status that gives.
        if (ready == 0) continue;
        if (ready < 0) break;
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // A stream that ended properly has left the loop already, so a close seen here came before
        // any end of the stream.
        if (got <= 0) {
            fflush(stdout);
            fprintf(stderr, "skiff: halyard closed the connection%s\n", s->ready ? "" : " without a result");
            finish(s, API_STATUS_UNREACHABLE);
            break;
        }
        // A read can end in the middle of a line or hold several. Whole lines are handled, and the
        // unfinished tail stays in `pending` for the next read.
        pending.append(chunk, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; !s->ended && (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            handle(s, pending.substr(start, end - start));
        pending.erase(0, start);
    }
    close(fd);
    fflush(stdout);
    return s->status;
}

}  // namespace

// `options` is a copy holding what was given before the verb; the same options after the verb
// override it. Words and options may be mixed, and "--" makes all later words plain.
int skiff_events_main(skiff_options options, const char* socket_path, const std::string& verb,
                      const std::vector<std::string>& words) {
    session s;
    s.stream.wait = verb == "wait";
    std::vector<std::string> plain;
    bool options_done = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // "-40" is a value to match (an RSSI), not an option.
        if (options_done || word.size() < 2 || word[0] != '-' || (word[1] >= '0' && word[1] <= '9')) {
            plain.push_back(word);
            continue;
        }
        // An option's value as "-t 5", "-t5", "--timeout 5" or "--timeout=5", as before the verb.
        auto value = [&](const char* name) -> const char* {
            // Handles "--timeout=5", then "-t5", then a value in the next word. That last form
            // moves `i` on, so the loop does not read the value as a word of its own; null means
            // there is no next word.
            const size_t length = strlen(name);
            if (word.size() > length && word.compare(0, length, name) == 0 && word[length] == '=')
                return word.c_str() + length + 1;
            if (word[1] != '-' && word.size() > 2) return word.c_str() + 2;
            if (i + 1 >= words.size()) return nullptr;
            return words[++i].c_str();
        };
        auto is = [&](const char* short_name, const char* long_name) {
            const size_t length = strlen(long_name);
            return word == short_name || word == long_name ||
                   (word.compare(0, length, long_name) == 0 && word.size() > length && word[length] == '=');
        };
        auto takes_value = [&](const char* short_name, const char* long_name) {
            // Also accepts a value joined to the short name, as in "-t5", which is() does not
            // match. Flags without a value use is() alone, so "-jx" is refused as unknown.
            return is(short_name, long_name) || (word[1] == short_name[1] && word[1] != '-');
        };
        if (word == "--") {
            options_done = true;
        } else if (is("-j", "--json")) {
            options.json = true;
        } else if (word == "--decoded") {
            s.stream.decoded = true;
        } else if (takes_value("-t", "--timeout")) {
            const char* seconds = value("--timeout");
            if (!skiff_parse_seconds(seconds, &options.timeout))
                return usage("the time-out must be a whole number of seconds above 0", seconds);
            options.timeout_given = true;
        } else if (!s.stream.wait && takes_value("-o", "--output")) {
            s.stream.output = value("--output");
            if (!s.stream.output || !*s.stream.output) return usage("a file is needed", nullptr);
        } else if (!s.stream.wait && takes_value("-q", "--quiet")) {
            const char* seconds = value("--quiet");
            if (!skiff_parse_seconds(seconds, &s.stream.quiet))
                return usage("the quiet time must be a whole number of seconds above 0", seconds);
        } else if (takes_value("-r", "--ready")) {
            s.stream.ready = value("--ready");
            if (!s.stream.ready || !*s.stream.ready) return usage("a file is needed", nullptr);
        } else {
            return usage("unknown option", word.c_str());
        }
    }
    if (s.stream.wait) {
        if (plain.empty()) return usage("wait needs an event kind", nullptr);
        // The first plain word is the kind and the rest are matches: "wait device-changed -40"
        // sends kind=device-changed and match=-40.
        s.stream.kinds = {plain[0]};
        s.stream.matches.assign(plain.begin() + 1, plain.end());
    } else {
        s.stream.kinds = plain;
    }
    if (s.stream.quiet && !s.stream.output) return usage("--quiet goes with --output", nullptr);
    if (s.stream.output) {
        if (!s.stream.kinds.empty() && !(s.stream.kinds.size() == 1 && s.stream.kinds[0] == "spp-data"))
            return usage("--output takes the spp-data events only", nullptr);
        // The disconnect event is added because it is what ends the transfer with success.
        s.stream.kinds = {"spp-data", "spp-disconnected"};
        if (strcmp(s.stream.output, "-") == 0) {
            s.output_fd = STDOUT_FILENO;
        } else {
            // Opened before the daemon is asked, so an unusable path is reported without a
            // subscription being made. A file already there is emptied.
            s.output_fd = open(s.stream.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (s.output_fd < 0) {
                fprintf(stderr, "skiff: cannot open %s: %s\n", s.stream.output, strerror(errno));
                return STATUS_FILE;
            }
        }
    }
    s.options = options;
    const int status = run(&s, socket_path);
    // close() can report a write error that came late, which turns a success into a file error; a
    // status that already tells of a failure is kept.
    if (s.output_fd > STDOUT_FILENO && close(s.output_fd) < 0 && status == API_STATUS_SUCCESS) {
        fprintf(stderr, "skiff: cannot write %s: %s\n", s.stream.output, strerror(errno));
        return STATUS_FILE;
    }
    return status;
}

namespace {

// The address field of an event line in either rendering, or "".
std::string event_address(const std::string& payload, bool json) {
    // The leading blank or quote makes the whole field name match: " address=" is not found inside
    // " xaddress=". In text the value ends at the next blank, or at the end of the line for the
    // last field.
    const char* key = json ? "\"address\":\"" : " address=";
    const size_t start = payload.find(key);
    if (start == std::string::npos) return "";
    const size_t from = start + strlen(key);
    const size_t end = payload.find(json ? '"' : ' ', from);
    return payload.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

bool is_kind(const std::string& payload, bool json, const char* kind) {
    if (json) return payload.find(std::string("\"kind\":\"") + kind + "\"") != std::string::npos;
    const size_t blank = payload.find(' ');
    // The blank after the kind is compared too, so a longer kind that starts with the same letters
    // does not match.
    return blank != std::string::npos && payload.compare(blank + 1, strlen(kind) + 1, std::string(kind) + " ") == 0;
}

}  // namespace

int skiff_scan_for(const skiff_options& options, const char* socket_path, int seconds,
                   const std::vector<std::string>& filter) {
    // Subscribed before discovery starts, so that no device found at once slips by.
    const bool json = options.json;
    const std::string request = std::string("v=1 cmd=watch format=") + (json ? "json" : "text") +
                                " kind=device-added kind=device-changed\n";
    const int fd = skiff_api_connect(socket_path, options.timeout);
    if (fd < 0) return API_STATUS_UNREACHABLE;
    skiff_api_send(fd, request);
    std::string pending;
    // Gives the next whole line without its LF, or false at the deadline, on a close or on an
    // error, leaving `line` as it was. `pending` is shared between calls, so lines that came in
    // one read are handed out one by one, before the deadline is looked at.
    auto next_line = [&](long long deadline, std::string* line) {
        for (;;) {
            const size_t lf = pending.find('\n');
            if (lf != std::string::npos) {
                *line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                return true;
            }
            const long long left = deadline - now_ms();
            if (left <= 0) return false;
            pollfd readable = {fd, POLLIN, 0};
            const int ready = poll(&readable, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char chunk[65536];
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            pending.append(chunk, static_cast<size_t>(got));
        }
    };
    std::string line;
    if (!next_line(now_ms() + static_cast<long long>(options.timeout) * 1000, &line) ||
        line.rfind("ready ", 0) != 0) {
        fprintf(stderr, "skiff: no subscription to the devices found: %s\n",
                line.empty() ? "no answer" : line.c_str());
        close(fd);
        // A refusal comes as a result line, whose status follows the 7 characters of "result ":
        // "result 75 ..." exits with 75.
        return line.rfind("result ", 0) == 0 ? atoi(line.c_str() + 7) : API_STATUS_UNREACHABLE;
    }
    skiff_options quiet = options;
    // With -j a successful "scan on" then prints no result line; the one for the whole scan comes
    // from "scan off", which is sent with the caller's own options.
    quiet.quiet_success = true;
    std::vector<std::string> on = {"on"};
    on.insert(on.end(), filter.begin(), filter.end());
    const int started = skiff_api_command(socket_path, quiet, "scan", on);
    if (started != API_STATUS_SUCCESS) {
        // Discovery did not start, so there is no "scan off" to send.
        close(fd);
        return started;
    }
    // Each device once: as BlueZ adds it, or, for one it knew, at its first RSSI while scanning.
    std::vector<std::string> seen;
    // Counted from the answer to "scan on", so the time taken to connect and start is not part of
    // the scan. Events that arrived meanwhile wait in the stream and are read first.
    const long long deadline = now_ms() + seconds * 1000LL;
    while (next_line(deadline, &line)) {
        if (line.rfind("event ", 0) != 0) continue;
        const std::string payload = line.substr(6);
        const bool rssi = json ? payload.find("\"property\":\"RSSI\"") != std::string::npos
                               : payload.find(" property=RSSI ") != std::string::npos;
        if (!is_kind(payload, json, "device-added") && !(is_kind(payload, json, "device-changed") && rssi))
            continue;
        const std::string address = event_address(payload, json);
        // An event without an address can't be told apart from others and is skipped. The address
        // is noted when its event is printed, so a device added and then changed shows once.
        if (address.empty() || std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
        seen.push_back(address);
        printf("%s\n", payload.c_str());
        fflush(stdout);
    }
    close(fd);
    // Sent whether the loop ended at the deadline or because the stream closed; its status becomes
    // the exit status.
    return skiff_api_command(socket_path, options, "scan", {"off"});
}
