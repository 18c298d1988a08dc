// What the event hub's tests share: a watcher on a socketpair and a reader of its lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "events/event_hub.h"

namespace hub_test {

using namespace std::chrono_literals;

// Reads one line (without its LF) within `timeout`; false on time-out or end of stream.
class line_reader {
public:
    explicit line_reader(int fd, size_t chunk = 65536) : fd_(fd), chunk_(chunk) {}
    bool next(std::string& line, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[65536];
            const ssize_t got = read(fd_, chunk, std::min(chunk_, sizeof chunk));
            if (got <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }
    // True when the hub closed its end (after what was already sent).
    bool closed(std::chrono::milliseconds timeout = 5000ms) {
        std::string ignored;
        while (next(ignored, timeout)) {}
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char c;
        return read(fd_, &c, 1) == 0;
    }

private:
    int fd_;
    size_t chunk_;
    std::string buffer_;
};

// A watcher on a socketpair; returns the test's end. `hub_end` may adjust the hub's end first.
inline int watch(event_watch request, const std::function<void(int)>& hub_end = nullptr) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    if (hub_end) hub_end(pair[1]);
    EXPECT_TRUE(event_hub_watch(pair[1], std::move(request)));
    return pair[0];
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Watchers that earlier tests of this process left must be gone before counting.
inline void expect_no_watchers() {
    EXPECT_TRUE(eventually([] { return event_hub_statistics().watchers == 0; }));
}

// Every event published so far has been handed round (none waits in the inbox).
inline bool all_handled() {
    const event_hub_stats stats = event_hub_statistics();
    return stats.handled == stats.published;
}

inline uint64_t seq_of(const std::string& line) {
    static const std::regex seq_member("\"seq\":([0-9]+)");
    std::smatch m;
    return std::regex_search(line, m, seq_member) ? std::stoull(m[1]) : 0;
}

// The count of an "events lost" notice in JSON, or 0 for any other line.
inline uint64_t lost_count_of(const std::string& line) {
    if (line.find("\"kind\":\"events-lost\"") == std::string::npos) return 0;
    static const std::regex count("\"count\":([0-9]+)");
    std::smatch m;
    return std::regex_search(line, m, count) ? std::stoull(m[1]) : 0;
}

}  // namespace hub_test
