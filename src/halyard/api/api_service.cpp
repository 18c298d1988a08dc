#include "api/api_service.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include "api/api_cancel.h"
#include "api/api_devices.h"
#include "api/api_identifiers.h"
#include "api/api_reply.h"
#include "api/api_turns.h"
#include "bus/bus.h"
#include "bus/catch_up.h"
#include "core/turn_table.h"
#include "core/halyard.h"
#include "core/local_socket.h"

namespace {

constexpr int MAX_CONNECTIONS = 16;
constexpr int REQUEST_WAIT_MS = 10000;  // a client has this long to send its request line

int api_listen_fd = -1;
char api_socket_path[sizeof(sockaddr_un::sun_path)] = {};  // set once before serving
local_socket_claim api_socket_claim;
// Each kind has MAX_CONNECTIONS places: connections still sending their request (each may take
// REQUEST_WAIT_MS), and commands running or waiting for the turn. A stream goes to the event hub,
// which has places of its own, so busy commands never keep a watcher out.
std::atomic<int> reading_connections{0};
std::atomic<int> command_connections{0};

std::mutex outside_turn_mutex;
std::map<std::string, api_outside_turn_handler>& outside_turn_handlers() {
    static std::map<std::string, api_outside_turn_handler> table;
    return table;
}

api_outside_turn_handler find_outside_turn(const std::string& cmd) {
    std::lock_guard lock(outside_turn_mutex);
    auto found = outside_turn_handlers().find(cmd);
    return found == outside_turn_handlers().end() ? nullptr : found->second;
}

// Reads up to the first LF (excluded) or the end of the stream. False when the client sent
// nothing in time, or more than API_REQUEST_MAX bytes before a LF (`overlong` set).
bool read_request_line(int fd, std::string* line, bool* overlong) {
    *overlong = false;
    line->clear();
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_WAIT_MS);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd readable = {fd, POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return !line->empty();
        const char* end = static_cast<const char*>(memchr(chunk, '\n', static_cast<size_t>(got)));
        line->append(chunk, end ? static_cast<size_t>(end - chunk) : static_cast<size_t>(got));
        if (line->size() > API_REQUEST_MAX) {
            *overlong = true;
            return false;
        }
        if (end) return true;
    }
}

// A claim of the turn table held for one request, given up at the latest when it goes.
class held_turn {
public:
    held_turn() = default;
    held_turn(const held_turn&) = delete;
    held_turn& operator=(const held_turn&) = delete;
    ~held_turn() { release(); }
    bool take(const turn_claim& claim, turn_table::clock::time_point deadline, const std::atomic<bool>* abandoned) {
        ticket_ = command_turns().take(claim, deadline, abandoned);
        return ticket_ != 0;
    }
    void release() { command_turns().release(std::exchange(ticket_, 0)); }

private:
    turn_table::ticket ticket_ = 0;
};

// One of the MAX_CONNECTIONS places of the commands running or waiting for their turn, given
// back as soon as the command has ended: the rest of a reply that is slow to go keeps no new
// command out.
class command_place {
public:
    command_place() = default;
    command_place(const command_place&) = delete;
    command_place& operator=(const command_place&) = delete;
    ~command_place() { give_back(); }
    bool take() {
        if (command_connections.fetch_add(1) < MAX_CONNECTIONS) return held_ = true;
        command_connections.fetch_sub(1);
        return false;
    }
    void give_back() {
        if (std::exchange(held_, false)) command_connections.fetch_sub(1);
    }

private:
    bool held_ = false;
};

void run_command(int fd, const api_request& request, command_place& place) {
    reply_sink sink(fd, request.json, request.progress);
    // An unknown command word is repeated in the reply and on the log: escaped.
    const std::string cmd = api_echo(request.cmd, std::string::npos);
    const int timeout = api_command_timeout(request);
    sink.set_deadline(g_get_monotonic_time() + static_cast<gint64>(timeout) * G_USEC_PER_SEC);
    // The row says which turn the body waits for (a read of the daemon's copy: none, however
    // long another command takes); commands on other devices run beside it.
    const turn_claim claim = api_turn_claim(request);
    const bool takes_turn = claim.whole || !claim.keys.empty();
    // A client that closes its connection gives its place up, or calls its running command off
    // (a read of the copy is over before it could).
    std::optional<request_cancel_watch> cancel_watch;
    if (takes_turn) cancel_watch.emplace(fd, request, sink);
    held_turn turn;
    if (takes_turn && !turn.take(claim, std::chrono::steady_clock::now() + std::chrono::seconds(timeout),
                                 cancel_watch->abandoned())) {
        if (cancel_watch->abandoned()->load()) return;  // nobody to answer
        g_print("api: %s timed out waiting for the command turn\n", cmd.c_str());
        sink.result(API_STATUS_TIMEOUT, "timed out waiting for another command to end", cmd.c_str(), -1);
        return;
    }
    if (takes_turn && !cancel_watch->start_running()) return;  // it left as the turn came
    std::string usage;
    sink.command_started();
    reply_set_active(&sink);
    // The same deadline bounds the body's bus calls, so the turn is free again by then.
    bus_set_thread_deadline(sink.deadline());
    const int code = api_run_command(request, &usage);
    cancel_watch.reset();
    const std::string cut = bus_thread_deadline_cut() ? bus_thread_deadline_cut() : "";
    const bool timed_out = bus_thread_deadline_cut() != nullptr;
    bus_set_thread_deadline(0);
    if (timed_out) {
        // A call cut short may still be carried out by BlueZ: the script must look, not assume.
        g_autofree gchar* why = g_strdup_printf("the request's time-out of %d s passed during %s: its outcome is unknown",
                                                timeout, cut.c_str());
        sink.set_reason(why);
    }
    reply_set_active(nullptr);
    turn.release();
    place.give_back();
    sink.command_ended();
    if (timed_out && code != API_STATUS_USAGE && code != API_STATUS_UNKNOWN_DEVICE) {
        g_print("%sapi: %s timed out during %s (code %d): outcome unknown\n", reply_log_at_line_start() ? "" : "\n",
                cmd.c_str(), cut.c_str(), code);
        sink.result(API_STATUS_TIMEOUT, "timed out, outcome unknown", cmd.c_str(), code);
        return;
    }
    if (code == API_STATUS_USAGE || code == API_STATUS_UNKNOWN_DEVICE) {
        g_print("api: %s refused: %s\n", cmd.c_str(), usage.c_str());
        sink.result(code, code == API_STATUS_USAGE ? usage.c_str() : "unknown device", cmd.c_str(), -1);
        return;
    }
    const char* text = result_text(code);
    // After a body's line without its line end, the protocol's line starts on one of its own.
    g_print("%sapi: %s %d %s\n", reply_log_at_line_start() ? "" : "\n", cmd.c_str(), code, text);
    sink.result(code, text, cmd.c_str(), code);
}

// What the listening thread hands to a connection's thread.
struct accepted_connection {
    int fd;
    std::shared_ptr<catch_up_ticket> catch_up;
};

// A client sends its request as it connects, so it is usually there to be looked at when the
// connection is taken. One answered from the copy starts its barrier at once: the Ping is then
// on its way while the connection's thread starts and reads the request.
std::shared_ptr<catch_up_ticket> early_catch_up(int fd) {
    char head[512];
    const ssize_t got = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return nullptr;
    const char* end = static_cast<const char*>(memchr(head, '\n', static_cast<size_t>(got)));
    if (!end) return nullptr;
    api_request request;
    std::string error;
    const std::string line(head, static_cast<size_t>(end - head));
    if (!api_parse_request(line, &request, &error) || !api_answers_from_copy(request.cmd)) return nullptr;
    return catch_up_start();
}

void serve_connection(const accepted_connection& connection) {
    const int fd = connection.fd;
    std::string line;
    bool overlong = false;
    const bool read = read_request_line(fd, &line, &overlong);
    reading_connections.fetch_sub(1);
    if (!read) {
        // Nothing in time, or too much: a clear answer, in JSON (no format was agreed).
        if (overlong)
            reply_sink(fd, true, false).result(API_STATUS_USAGE, "request longer than 16384 bytes", nullptr, -1);
        return;
    }
    api_request request;
    std::string error;
    if (!api_parse_request(line, &request, &error)) {
        // The format field may be what failed: answer as asked if it was read, else JSON.
        reply_sink(fd, request.json, false).result(API_STATUS_USAGE, error.c_str(), nullptr, -1);
        return;
    }
    request.catch_up = connection.catch_up;
    if (std::string refusal; api_request_refusal(request, &refusal)) {
        g_print("api: %s refused: %s\n", api_echo(request.cmd).c_str(), refusal.c_str());
        reply_sink(fd, request.json, false).result(API_STATUS_USAGE, refusal.c_str(),
                                                   api_echo(request.cmd, std::string::npos).c_str(), -1);
        return;
    }
    if (api_outside_turn_handler serve = find_outside_turn(request.cmd)) {
        serve(fd, request);
        return;
    }
    command_place place;
    if (!place.take()) {
        g_print("api: %s refused: too many connections\n", api_echo(request.cmd).c_str());
        reply_sink(fd, request.json, false).result(API_STATUS_BUSY, "too many connections", nullptr, -1);
        return;
    }
    run_command(fd, request, place);
}

// Whoever may rename or remove entries in the socket's directory can put a socket of their own
// in its place, and a client would talk to it. So the directory (and a link to it) must be the
// daemon user's or root's, and none of anyone else's writing, unless it is sticky (as /tmp is:
// there nobody but its owner can replace the socket, and the socket is taken with a rename).
bool runtime_directory_safe(const std::string& directory, std::string* why) {
    const uid_t self = geteuid();
    struct stat link;
    if (lstat(directory.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != self && link.st_uid != 0) {
        *why = "is a link of uid " + std::to_string(link.st_uid);
        return false;
    }
    struct stat target;
    if (stat(directory.c_str(), &target) < 0) {
        *why = std::string("cannot be looked at: ") + g_strerror(errno);
        return false;
    }
    if (!S_ISDIR(target.st_mode)) {
        *why = "is not a directory";
        return false;
    }
    if (target.st_uid != self && target.st_uid != 0) {
        *why = "is owned by uid " + std::to_string(target.st_uid);
        return false;
    }
    if ((target.st_mode & (S_IWGRP | S_IWOTH)) && !(target.st_mode & S_ISVTX)) {
        *why = "is writable by other users";
        return false;
    }
    return true;
}

void* connection_thread(void* arg) {
    const std::unique_ptr<accepted_connection> connection(static_cast<accepted_connection*>(arg));
    serve_connection(*connection);
    close(connection->fd);
    return nullptr;
}

void* api_listen_thread(void*) {
    for (;;) {
        const int fd = accept4(api_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            g_printerr("api: accept failed: %s\n", g_strerror(errno));
            sleep(1);
            continue;
        }
        if (!peer_is_trusted(fd)) {
            close(fd);
            continue;
        }
        if (reading_connections.fetch_add(1) >= MAX_CONNECTIONS) {
            reading_connections.fetch_sub(1);
            reply_sink(fd, true, false).result(API_STATUS_BUSY, "too many connections", nullptr, -1);
            close(fd);
            continue;
        }
        auto connection = std::make_unique<accepted_connection>(accepted_connection{fd, early_catch_up(fd)});
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const int rc = pthread_create(&thread, &attributes, connection_thread, connection.get());
        pthread_attr_destroy(&attributes);
        if (rc == 0) {
            connection.release();  // the thread's now
        } else {
            g_printerr("api: pthread_create: %s\n", g_strerror(rc));
            reading_connections.fetch_sub(1);
            close(fd);
        }
    }
    return nullptr;
}

}  // namespace

bool api_serves_without_turn(const std::string& word) { return find_outside_turn(word) != nullptr; }

void api_register_outside_turn(const char* cmd, api_outside_turn_handler handler) {
    std::lock_guard lock(outside_turn_mutex);
    outside_turn_handlers()[cmd] = handler;
}

int api_service_start(const std::string& path) {
    if (path.empty() || path.size() >= sizeof api_socket_path) {
        g_printerr("api: socket path too long or empty: %s\n", path.c_str());
        return -1;
    }
    // The runtime directory is made private when the daemon creates it.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string directory = path.substr(0, slash);
        if (mkdir(directory.c_str(), 0700) < 0 && errno != EEXIST) {
            g_printerr("api: cannot create %s: %s\n", directory.c_str(), g_strerror(errno));
            return -1;
        }
        std::string why;
        if (!runtime_directory_safe(directory, &why)) {
            g_printerr("api: not serving %s: %s %s\n", path.c_str(), directory.c_str(), why.c_str());
            return -1;
        }
    }
    api_listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (api_listen_fd < 0) {
        g_printerr("api: cannot create a socket: %s\n", g_strerror(errno));
        return -1;
    }
    // Born 0600 under a temporary name and renamed into place, as the command socket is.
    api_socket_claim = local_socket_take(api_listen_fd, path.c_str(), 0600);
    if (api_socket_claim.status != LOCAL_SOCKET_TAKEN || listen(api_listen_fd, 16) < 0) {
        if (api_socket_claim.status == LOCAL_SOCKET_IN_USE)
            g_printerr("api: another halyard serves %s; not serving it\n", path.c_str());
        else
            g_printerr("api: cannot serve %s: %s\n", path.c_str(),
                       g_strerror(api_socket_claim.error ? api_socket_claim.error : errno));
        if (api_socket_claim.status == LOCAL_SOCKET_TAKEN) local_socket_release(path.c_str(), api_socket_claim);
        close(api_listen_fd);
        api_listen_fd = -1;
        return -1;
    }
    memcpy(api_socket_path, path.c_str(), path.size() + 1);
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, api_listen_thread, nullptr);
    if (rc != 0) {
        g_printerr("api: pthread_create: %s\n", g_strerror(rc));
        return -1;
    }
    pthread_detach(thread);
    return 0;
}

void api_service_remove_socket() {
    // Only while it is still ours: a later daemon may have taken the path over.
    if (api_socket_path[0]) local_socket_release(api_socket_path, api_socket_claim);
}
