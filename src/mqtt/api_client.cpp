// A client of the scripting protocol in the daemon's own terms (docs/protocol.md): one
// request per connection, reply lines "TAG PAYLOAD", one final "result STATUS PAYLOAD".
#include "mqtt/api_client.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/peer_trust.h"
#include "common/percent_encoding.h"

namespace {

// A reply bigger than this is not one the daemon sends; the bridge stops reading it.
constexpr size_t REPLY_MAX = 64u << 20;
// Waits are cut into slices so that a stopping bridge is not held up by a slow command.
constexpr int POLL_SLICE_MS = 200;

void send_all(int fd, const std::string& data) {
    size_t offset = 0;
    while (offset < data.size()) {
        const ssize_t sent = send(fd, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // A daemon that refused us may have answered before it closed: its reply is read next.
        if (sent < 0) return;
        offset += static_cast<size_t>(sent);
    }
}

}  // namespace

long long api_now_ms() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int api_connect(const std::string& path, std::string* error) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + path;
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        *error = "cannot reach halyard at " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    if (!socket_peer_is_trusted(fd)) {
        *error = path + " is served by neither root nor this user, not used";
        close(fd);
        return -1;
    }
    return fd;
}

std::string api_field(const char* name, const std::string& value) {
    return std::string(" ") + name + "=" + percent_encode(value);
}

api_line_reader::result api_line_reader::next(std::string* line, long long deadline_ms) {
    char chunk[16384];
    for (;;) {
        const size_t end = pending_.find('\n', scanned_);
        if (end != std::string::npos) {
            line->assign(pending_, 0, end);
            pending_.erase(0, end + 1);
            scanned_ = 0;
            return LINE;
        }
        scanned_ = pending_.size();
        if (stop_ && stop_->load()) return STOPPED;
        int wait = POLL_SLICE_MS;
        if (deadline_ms >= 0) {
            const long long left = deadline_ms - api_now_ms();
            if (left <= 0) return TIMED_OUT;
            if (left < wait) wait = static_cast<int>(left);
        }
        pollfd readable = {fd_, POLLIN, 0};
        const int ready = poll(&readable, 1, wait);
        if (ready < 0 && errno != EINTR) return CLOSED;
        if (ready <= 0) continue;
        const ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0 || pending_.size() + static_cast<size_t>(got) > REPLY_MAX) return CLOSED;
        pending_.append(chunk, static_cast<size_t>(got));
    }
}

void api_run(const std::string& socket_path, const std::string& request, int timeout_s,
             const std::atomic<bool>* stop, api_reply* reply) {
    const long long deadline = api_now_ms() + static_cast<long long>(timeout_s) * 1000 + API_RESULT_GRACE_MS;
    std::string error;
    const int fd = api_connect(socket_path, &error);
    if (fd < 0) {
        reply->status = API_STATUS_UNREACHABLE;
        reply->failure = error;
        return;
    }
    send_all(fd, request);
    api_line_reader reader(fd, stop);
    std::string line;
    for (;;) {
        const api_line_reader::result got = reader.next(&line, deadline);
        if (got == api_line_reader::TIMED_OUT) {
            reply->status = API_STATUS_TIMEOUT;
            reply->failure = "no result within " + std::to_string(timeout_s) + " s";
            break;
        }
        if (got != api_line_reader::LINE) {
            reply->status = API_STATUS_UNREACHABLE;
            reply->failure = got == api_line_reader::STOPPED ? "halyard-mqtt stopped before the result came; the outcome is unknown"
                                                             : "halyard closed the connection without a result";
            break;
        }
        const size_t blank = line.find(' ');
        const std::string tag = line.substr(0, blank);
        const std::string payload = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (tag == "data") {
            reply->data.push_back(payload);
        } else if (tag == "message") {
            reply->messages.push_back(payload);
        } else if (tag == "result") {
            // "STATUS PAYLOAD": the status sits at a fixed place, so no JSON is needed for it.
            char* after = nullptr;
            const long status = strtol(payload.c_str(), &after, 10);
            if (after == payload.c_str() || status < 0 || status > 254) continue;
            reply->status = static_cast<int>(status);
            reply->result = *after == ' ' ? std::string(after + 1) : std::string(after);
            break;
        }
        // progress and tags newer than this bridge: skipped, as the protocol asks.
    }
    close(fd);
}
