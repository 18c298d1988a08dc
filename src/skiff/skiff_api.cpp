// skiff with options: one request on the scripting protocol's socket, its reply lines sorted
// onto standard output (data, results) and standard error (messages, progress), and the
// result's status as the exit status.
#include "skiff/skiff_api.h"
#include "common/exit_status.h"
#include "common/peer_trust.h"

#include "common/command_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef HALYARD_VERSION
#define HALYARD_VERSION "unknown"
#endif

namespace {

constexpr const char* DEFAULT_SOCKET = "/run/halyard/api.sock";
constexpr size_t REQUEST_MAX = 16384;
constexpr int CONNECT_RETRIES = 4;

void print_help(FILE* out) {
    fprintf(out,
            "Usage: skiff [options] COMMAND [ARGS]\n"
            "       skiff COMMAND [ARGS]   (no options: the command socket, as before)\n"
            "       skiff [options] watch [-j] [--decoded] [-t SECONDS] [-r FILE] [KIND...]\n"
            "       skiff [options] watch spp-data -o FILE [-q SECONDS] [-t SECONDS]\n"
            "       skiff [options] wait [-j] [-t SECONDS] [-r FILE] KIND [MATCH...]\n"
            "Options:\n"
            "  -j, --json             JSON lines on standard output\n"
            "  -t, --timeout SECONDS  give up after SECONDS (default 30), exit status 124\n"
            "  -d, --device ADDR      the device for ble-read, ble-write and notify\n"
            "  -S, --socket PATH      the daemon's socket (default $HALYARD_API_SOCKET or %s)\n"
            "  -h, --help             this text\n"
            "      --version          skiff's version\n"
            "Values of ble-write and ble-service-write: text, text:TEXT, 0xHEX or hex:HEX.\n"
            "watch prints events until interrupted (-t: for SECONDS); wait prints the first event\n"
            "of KIND whose fields match every MATCH (VALUE or NAME=VALUE) and exits 0, or 124 after\n"
            "-t SECONDS. -r FILE creates FILE once the daemon has the subscription. watch spp-data\n"
            "-o FILE writes the received bytes to FILE until the connection closes or -q SECONDS\n"
            "pass without data (1: events were lost, the file misses data).\n"
            "scan on [--uuid UUID]... [--rssi DBM] [--pathloss DB] [--transport le|bredr|auto]\n"
            "[--duplicates] [--for SECONDS]: discovery with a filter; --for prints each device found\n"
            "while scanning that long, then scan off.\n"
            "Exit status: 0 success, the result code 1-12 of a failed command, 64 bad request,\n"
            "68 unknown device, 75 daemon busy, 124 time-out, 255 daemon not reachable.\n"
            "Commands that only this protocol knows (skiff sends them on it without options too):\n",
            DEFAULT_SOCKET);
    for (size_t index = 0; index < COMMAND_COUNT; ++index) {
        const command_row& row = COMMANDS[index];
        // The events' words have their usage lines above.
        const bool event_words = row.turn == command_turn_use::no_turn && !row.args[0].name;
        if (row.socket_index < 0 && !event_words)
            fprintf(out, "%s -> %s\n", command_synopsis(row).c_str(), row.help);
    }
    fprintf(out, "Commands of both sockets (with options, or with words only this protocol knows:\n"
                 "pair ADDRESS CODE, scan on FILTER...):\n");
    print_command_list(out);
}

int usage_error(const char* what, const char* word) {
    fprintf(stderr, "skiff: %s%s%s\n", what, word ? ": " : "", word ? word : "");
    fprintf(stderr, "Try 'skiff --help'.\n");
    return API_STATUS_USAGE;
}

}  // namespace

bool skiff_parse_seconds(const char* text, int* seconds) {
    if (!text || !*text || strlen(text) > 6) return false;
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    *seconds = atoi(text);
    return *seconds > 0;
}

namespace {

// The value of an option given as "-x VALUE", "-xVALUE", "--name VALUE" or "--name=VALUE";
// null when it is missing.
const char* option_value(int argc, char** argv, int* index, const char* arg, size_t name_length) {
    if (arg[1] == '-' && arg[name_length] == '=') return arg + name_length + 1;
    if (arg[1] != '-' && arg[2] != '\0') return arg + 2;
    if (*index + 1 >= argc) return nullptr;
    return argv[++*index];
}

long long milliseconds_now() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void write_line(FILE* out, const char* text, size_t length) {
    fwrite(text, 1, length, out);
    fputc('\n', out);
}

struct reply_state {
    bool json;
    bool show_progress;  // standard error is a terminal
    bool quiet_success;
    bool progress_shown = false;
    int status = -1;  // from the result line
};

void end_progress(reply_state* state) {
    if (!state->progress_shown) return;
    fputs("\n", stderr);
    state->progress_shown = false;
}

// One reply line "TAG PAYLOAD" (the result line: "result STATUS PAYLOAD").
void handle_line(reply_state* state, const std::string& line) {
    const auto [tag, payload, payload_length] = skiff_split_reply_line(line);
    if (tag == "progress") {
        if (!state->show_progress) return;
        fprintf(stderr, "\r%s\033[K", payload);
        fflush(stderr);
        state->progress_shown = true;
        return;
    }
    end_progress(state);
    if (tag == "data" || tag == "event") {
        write_line(stdout, payload, payload_length);
    } else if (tag == "message") {
        fflush(stdout);
        write_line(stderr, payload, payload_length);
    } else if (tag == "result") {
        int status;
        const char* rest;
        if (!skiff_result_status(payload, &status, &rest)) return;
        state->status = status;
        if (state->json) {
            if (status != 0 || !state->quiet_success) write_line(stdout, rest, strlen(rest));
        } else if (status != 0) {
            fflush(stdout);
            // A JSON payload in text mode was sent before the daemon read the request (and its
            // format): the only such answer to a request skiff can send is the full house.
            const char* text = rest;
            if (*rest == '{')
                text = status == API_STATUS_BUSY ? "halyard is serving its maximum of connections; try again"
                                             : "halyard refused the request";
            fprintf(stderr, "skiff: %s\n", text);
        }
    }
    // Other tags are newer than this skiff: skipped.
}

int run_request(const char* socket_path, const skiff_options& options, const std::string& request) {
    // The daemon ends the command at the time-out and answers; a little longer here, so that
    // its answer (which says whether the outcome is known) is what the caller gets.
    const long long deadline = milliseconds_now() + static_cast<long long>(options.timeout) * 1000 + API_RESULT_GRACE_MS;
    const int fd = skiff_api_connect(socket_path, options.timeout);
    if (fd < 0) return API_STATUS_UNREACHABLE;
    skiff_api_send(fd, request);

    reply_state state{options.json, options.progress, options.quiet_success};
    std::string pending;
    char chunk[8192];
    for (;;) {
        const long long left = deadline - milliseconds_now();
        if (left <= 0) break;
        pollfd readable = {fd, POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            close(fd);
            end_progress(&state);
            if (state.status >= 0) return state.status;
            fprintf(stderr, "skiff: halyard closed the connection without a result\n");
            return API_STATUS_UNREACHABLE;
        }
        pending.append(chunk, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            handle_line(&state, pending.substr(start, end - start));
        pending.erase(0, start);
        fflush(stdout);
    }
    close(fd);
    end_progress(&state);
    if (state.status >= 0) return state.status;
    fflush(stdout);
    fprintf(stderr, "skiff: no result within %d s\n", options.timeout);
    return API_STATUS_TIMEOUT;
}

}  // namespace

int skiff_api_command(const char* socket_path, const skiff_options& options, const std::string& cmd,
                      const std::vector<std::string>& args) {
    return run_request(socket_path, options, skiff_api_request(options, cmd, args));
}

int skiff_api_connect(const char* socket_path, int timeout_s) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (strlen(socket_path) >= sizeof address.sun_path) {
        fprintf(stderr, "skiff: socket path too long: %s\n", socket_path);
        return -1;
    }
    strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
    // A daemon that is starting (the socket not there yet, or not yet listening) is waited for
    // as the command socket's client waits: 0.2, 0.4, 0.8 and 1.6 s, and never past -t.
    const long long deadline = milliseconds_now() + static_cast<long long>(timeout_s) * 1000;
    long long pause_ms = 200;
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            fprintf(stderr, "skiff: cannot create a socket: %s\n", strerror(errno));
            return -1;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        const int failure = errno;
        close(fd);
        const bool starting = failure == ENOENT || failure == ECONNREFUSED || failure == EAGAIN;
        if (!starting || attempt >= CONNECT_RETRIES || milliseconds_now() + pause_ms > deadline) {
            fprintf(stderr, "skiff: cannot reach halyard at %s: %s\n", socket_path, strerror(failure));
            return -1;
        }
        const timespec pause = {static_cast<time_t>(pause_ms / 1000), static_cast<long>(pause_ms % 1000) * 1000000};
        nanosleep(&pause, nullptr);
        pause_ms *= 2;
    }
    if (!socket_peer_is_trusted(fd)) {
        fprintf(stderr, "skiff: %s is served by neither root nor this user, not used\n", socket_path);
        close(fd);
        return -1;
    }
    return fd;
}

void skiff_api_send(int fd, const std::string& request) {
    size_t offset = 0;
    while (offset < request.size()) {
        const ssize_t sent = send(fd, request.data() + offset, request.size() - offset, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // A daemon that refused us may have answered before it closed: read what it sent.
        if (sent < 0) break;
        offset += static_cast<size_t>(sent);
    }
}

int skiff_api_main(int argc, char** argv) {
    skiff_options options;
    const char* socket_path = getenv("HALYARD_API_SOCKET");
    if (!socket_path || !*socket_path) socket_path = DEFAULT_SOCKET;
    int index = 1;
    for (; index < argc; ++index) {
        const char* arg = argv[index];
        if (arg[0] != '-' || arg[1] == '\0') break;
        if (strcmp(arg, "--") == 0) {
            ++index;
            break;
        }
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            print_help(stdout);
            return 0;
        }
        if (strcmp(arg, "--version") == 0) {
            printf("skiff %s\n", HALYARD_VERSION);
            return 0;
        }
        if (strcmp(arg, "-j") == 0 || strcmp(arg, "--json") == 0) {
            options.json = true;
        } else if (strncmp(arg, "-t", 2) == 0 || strncmp(arg, "--timeout", 9) == 0) {
            if (arg[1] == '-' && arg[9] != '\0' && arg[9] != '=') return usage_error("unknown option", arg);
            const char* value = option_value(argc, argv, &index, arg, 9);
            if (!skiff_parse_seconds(value, &options.timeout))
                return usage_error("the time-out must be a whole number of seconds above 0", value);
            options.timeout_given = true;
        } else if (strncmp(arg, "-d", 2) == 0 || strncmp(arg, "--device", 8) == 0) {
            if (arg[1] == '-' && arg[8] != '\0' && arg[8] != '=') return usage_error("unknown option", arg);
            const char* value = option_value(argc, argv, &index, arg, 8);
            if (!value || !*value) return usage_error("a device address is needed", nullptr);
            options.device = value;
        } else if (strncmp(arg, "-S", 2) == 0 || strncmp(arg, "--socket", 8) == 0) {
            if (arg[1] == '-' && arg[8] != '\0' && arg[8] != '=') return usage_error("unknown option", arg);
            const char* value = option_value(argc, argv, &index, arg, 8);
            if (!value || !*value) return usage_error("a socket path is needed", nullptr);
            socket_path = value;
        } else {
            return usage_error("unknown option", arg);
        }
    }
    if (index >= argc) return usage_error("no command", nullptr);
    const std::string cmd = argv[index];
    std::vector<std::string> args(argv + index + 1, argv + argc);
    // The daemon opens the file from its own working directory (/ under systemd): a relative
    // path is the caller's, so it goes out made absolute from ours.
    if (cmd == "spp-send" && !args.empty() && !args[0].empty() && args[0][0] != '/') {
        char* here = getcwd(nullptr, 0);
        if (!here) {
            fprintf(stderr, "skiff: cannot make %s absolute: %s\n", args[0].c_str(), strerror(errno));
            return 3;  // the file operation's own status
        }
        args[0] = std::string(here) + (here[1] ? "/" : "") + args[0];
        free(here);
    }
    if (cmd == "watch" || cmd == "wait") return skiff_events_main(options, socket_path, cmd, args);
    // "scan on [FILTER...] --for SECONDS": skiff scans that long itself, the filter words go on.
    if (cmd == "scan" && !args.empty() && args[0] == "on") {
        auto found = std::find(args.begin() + 1, args.end(), std::string("--for"));
        if (found != args.end()) {
            if (found + 1 == args.end()) return usage_error("--for needs a number of seconds", nullptr);
            int seconds = 0;
            if (!skiff_parse_seconds(found[1].c_str(), &seconds))
                return usage_error("the scan time must be a whole number of seconds above 0", found[1].c_str());
            std::vector<std::string> filter(args.begin() + 1, found);
            filter.insert(filter.end(), found + 2, args.end());
            return skiff_scan_for(options, socket_path, seconds, filter);
        }
    }
    // Progress lines only where someone watches them.
    options.progress = isatty(STDERR_FILENO) == 1;
    // Without -t, the command's default time-out from the command table: a pairing's covers
    // two asks of the daemon's agent and BlueZ's own time, so that the daemon never cuts a
    // pairing BlueZ is still making.
    if (!options.timeout_given) options.timeout = command_default_timeout(cmd);
    const std::string request = skiff_api_request(options, cmd, args);
    if (request.size() - 1 > REQUEST_MAX) return usage_error("request longer than 16384 bytes", nullptr);
    return run_request(socket_path, options, request);
}
