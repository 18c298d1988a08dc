// Any request, first to dispatch_command directly, then to the real listener over its socket
// (set up by init at a private path): whatever the bytes, the client gets one well-formed
// reply: a first text, one blank, a second text, one NUL, at most 255 bytes; the first text is
// the command word as sent (when it is in the table) or the not-found text, the second a
// result text. The listener reads the first 254 bytes; a client that sends nothing gets no
// reply. Run as root, every request is also sent by another user, whom the listener must
// refuse with a plain close and nothing sent back.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fuzz_bus.h"
#include "core/halyard.h"

namespace {

constexpr const char* NOT_FOUND = "cmd not found or not input cmd, please check";

[[noreturn]] void reject(const char* why, const std::string& request, const std::string& reply) {
    fprintf(stderr, "malformed reply (%s)\nrequest: %zu bytes\nreply: %zu bytes: ", why,
            request.size(), reply.size());
    for (unsigned char c : reply) fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    fprintf(stderr, "\n");
    abort();
}

// The command word as the service reads it: after the leading blanks, up to a blank or NUL.
std::string command_word(const std::string& request) {
    size_t start = request.find_first_not_of(' ');
    if (start == std::string::npos) return {};
    size_t end = start;
    while (end < request.size() && request[end] != ' ' && request[end] != '\0') ++end;
    return request.substr(start, end - start);
}

bool in_table(const std::string& word) {
    for (const cmds_t* row = cmds; row->cmd[0] != '\0'; ++row)
        if (word == row->cmd) return true;
    return false;
}

bool is_result_text(const std::string& text) {
    if (text == "FAIL") return true;
    for (int code = -1; code <= VELMAR_BLUETOOTH_MAX_ERR_NUM + 1; ++code)
        if (text == getErrorString(code)) return true;
    return false;
}

void check_reply(const std::string& request, const std::string& reply) {
    if (reply.empty()) reject("no reply", request, reply);
    if (reply.size() > HALYARD_BUFFER_SIZE) reject("longer than 255 bytes", request, reply);
    if (reply.back() != '\0') reject("no NUL at the end", request, reply);
    const std::string text = reply.substr(0, reply.size() - 1);
    if (text.find('\0') != std::string::npos) reject("NUL inside the text", request, reply);

    const std::string word = command_word(request);
    const std::string first = in_table(word) ? word : NOT_FOUND;
    if (text.compare(0, first.size(), first) != 0 || text.size() <= first.size() ||
        text[first.size()] != ' ')
        reject(in_table(word) ? "does not start with the command word" : "not the not-found reply",
               request, reply);
    if (!is_result_text(text.substr(first.size() + 1)))
        reject("second text is no result text", request, reply);
    if (!in_table(word) && text.substr(first.size() + 1) != "FAIL")
        reject("not-found reply without FAIL", request, reply);
}

// libFuzzer's -timeout arms a periodic SIGALRM whose handler is installed without SA_RESTART,
// so any blocking call here may return EINTR: every read and write of the harness retries.
ssize_t read_retrying(int fd, void* buffer, size_t size) {
    ssize_t got;
    do got = read(fd, buffer, size);
    while (got < 0 && errno == EINTR);
    return got;
}

bool write_all(int fd, const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, next, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        next += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Reads exactly `size` bytes; false on an early end or an error.
bool read_all(int fd, void* buffer, size_t size) {
    char* next = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = read_retrying(fd, next, size);
        if (got <= 0) return false;
        next += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

sockaddr_un listener_address;

// A local connect interrupted by a signal has not connected (the socket is left unconnected),
// so it is simply made again.
bool connect_to(int fd) {
    while (connect(fd, reinterpret_cast<sockaddr*>(&listener_address), sizeof listener_address) < 0)
        if (errno != EINTR) return false;
    return true;
}

int connect_listener() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !connect_to(fd)) abort();
    return fd;
}

// Sends the bytes as one write, ends the sending side and reads until the listener closes.
// `reset` tells whether the close came as a reset. A send that finds the listener already
// gone (it refuses some clients with a close before reading) is not the harness's fault:
// `closed_early` tells it, and the reply is what the socket still holds.
std::string exchange(int fd, const uint8_t* data, size_t size, bool* reset, bool* closed_early) {
    *closed_early = false;
    if (size > 0) {
        ssize_t sent;
        do sent = send(fd, data, size, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) *closed_early = true;
        else if (sent != static_cast<ssize_t>(size)) abort();
    }
    shutdown(fd, SHUT_WR);
    std::string reply;
    char chunk[512];
    *reset = false;
    for (;;) {
        const ssize_t got = read_retrying(fd, chunk, sizeof chunk);
        if (got > 0) {
            reply.append(chunk, static_cast<size_t>(got));
        } else {
            *reset = got < 0 && errno == ECONNRESET;
            break;
        }
    }
    close(fd);
    return reply;
}

// A process of its own as uid 12345, forked before any thread exists, sends each request it is
// handed as another user would; it answers 0 when the listener closed cleanly without sending
// anything, 1 for a reply, 2 for a reset, 3 when it could not connect.
int stranger_requests = -1;  // to the stranger: a 2-byte length, then the bytes
int stranger_results = -1;   // from the stranger: one result byte per request

[[noreturn]] void stranger_loop(int requests, int results) {
    if (setgid(12345) < 0 || setuid(12345) < 0) _exit(1);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // after setuid(), which clears it
    for (;;) {
        uint8_t header[2];
        uint8_t data[HALYARD_BUFFER_SIZE];
        if (!read_all(requests, header, 2)) _exit(0);
        const size_t size = header[0] | header[1] << 8;
        if (size > sizeof data || !read_all(requests, data, size)) _exit(1);
        uint8_t result = 3;
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect_to(fd)) {
            bool reset = false;
            bool closed_early = false;
            const std::string reply = exchange(fd, data, size, &reset, &closed_early);
            result = !reply.empty() ? 1 : reset && !closed_early ? 2 : 0;
        } else if (fd >= 0) {
            close(fd);
        }
        if (!write_all(results, &result, 1)) _exit(1);
    }
}

void start_stranger() {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) < 0 || pipe2(from_child, O_CLOEXEC) < 0) abort();
    const pid_t child = fork();
    if (child < 0) abort();
    if (child == 0) {
        close(to_child[1]);
        close(from_child[0]);
        stranger_loop(to_child[0], from_child[1]);
    }
    close(to_child[0]);
    close(from_child[1]);
    stranger_requests = to_child[1];
    stranger_results = from_child[0];
}

void check_refused_stranger(const std::string& request) {
    const uint8_t header[2] = {static_cast<uint8_t>(request.size() & 0xff),
                               static_cast<uint8_t>(request.size() >> 8)};
    uint8_t result = 0xff;
    if (!write_all(stranger_requests, header, 2) ||
        !write_all(stranger_requests, request.data(), request.size()) ||
        !read_all(stranger_results, &result, 1)) {
        fprintf(stderr, "the stranger process is gone (%s)\n", strerror(errno));
        abort();
    }
    if (result != 0) {
        fprintf(stderr, "refused client of %zu bytes: %s\n", request.size(),
                result == 1 ? "got a reply" : result == 2 ? "reset" : "could not connect");
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char directory[] = "/tmp/halyard-fuzz-listener-XXXXXX";
    if (!mkdtemp(directory)) abort();
    static std::string path = std::string(directory) + "/bt_demo";
    listener_address = {};
    listener_address.sun_family = AF_UNIX;
    strncpy(listener_address.sun_path, path.c_str(), sizeof listener_address.sun_path - 1);
    if (geteuid() == 0) start_stranger();

    fuzz_bus_start();
    if (init_socket_at(path.c_str()) != 0 || start_listener() != 0) abort();
    // Another user must get past the file mode to meet the peer check.
    if (geteuid() == 0 && (chmod(directory, 0755) < 0 || chmod(path.c_str(), 0666) < 0)) abort();
    // A run that ends normally leaves nothing in /tmp; a crash keeps the directory.
    atexit([] {
        release_command_socket();
        rmdir(directory);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The request as the listener reads it: the first 254 bytes.
    const size_t used = size < static_cast<size_t>(HALYARD_REQUEST_MAX) ? size : HALYARD_REQUEST_MAX;
    const std::string request(reinterpret_cast<const char*>(data), used);

    if (used > 0) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) abort();
        // The listener's receive buffer: 255 bytes, the request, zeros after it.
        char buffer[HALYARD_BUFFER_SIZE] = {};
        memcpy(buffer, data, used);
        dispatch_command(pair[0], buffer, static_cast<int>(used));
        close(pair[0]);
        std::string reply;
        char chunk[512];
        ssize_t got;
        while ((got = read_retrying(pair[1], chunk, sizeof chunk)) > 0)
            reply.append(chunk, static_cast<size_t>(got));
        if (got < 0) abort();
        close(pair[1]);
        check_reply(request, reply);
    }

    bool reset = false;
    bool closed_early = false;
    const std::string reply = exchange(connect_listener(), data, size, &reset, &closed_early);
    // A trusted client is read before anything is closed.
    if (closed_early) reject("closed before the request was sent", request, reply);
    if (used == 0) {
        if (!reply.empty()) reject("a reply to no request", request, reply);
    } else {
        check_reply(request, reply);
    }
    // Only bytes beyond the 254 read may be left unread and cause a reset.
    if (reset && size <= static_cast<size_t>(HALYARD_REQUEST_MAX)) reject("reset", request, reply);

    if (stranger_requests >= 0) check_refused_stranger(request);

    fuzz_reset_registry();
    return 0;
}
