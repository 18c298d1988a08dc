// The bridge's side of halyard's scripting socket: connections with the server checked, the
// request line, and the reply read line by line.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/exit_status.h"

// A connection to the socket, served by root or this user only; -1 with `error` set otherwise.
int api_connect(const std::string& path, std::string* error);

// One field of a request line: NAME=VALUE with VALUE percent-encoded as the daemon decodes it.
std::string api_field(const char* name, const std::string& value);

// Reads LF-ended lines from a connection. A read waits at most until the deadline and returns
// early when `stop` is set.
class api_line_reader {
public:
    api_line_reader(int fd, const std::atomic<bool>* stop) : fd_(fd), stop_(stop) {}
    enum result { LINE, CLOSED, TIMED_OUT, STOPPED };
    // deadline_ms: on the monotonic clock (api_now_ms); a negative one waits without limit.
    result next(std::string* line, long long deadline_ms);

private:
    int fd_;
    const std::atomic<bool>* stop_;
    std::string pending_;
    size_t scanned_ = 0;
};

long long api_now_ms();

// The reply of one command: its data, message and result payloads as the daemon sent them.
struct api_reply {
    std::vector<std::string> data;
    std::vector<std::string> messages;
    std::string result;  // the result line's payload; empty when none arrived
    int status = -1;
    std::string failure;  // why no result arrived (status 124 or 255)
};


// Sends one request line (LF included) and reads its reply for at most timeout_s seconds and
// the grace.
// The status is the result line's, or 124 (no result in time) or 255 (not reachable, or closed
// without a result) with `failure` set.
void api_run(const std::string& socket_path, const std::string& request, int timeout_s,
             const std::atomic<bool>* stop, api_reply* reply);
