// The command socket: the listener thread, request splitting, the command table and replies.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "advertising/gatt_advertise.h"
#include "bus/bus_state.h"
#include "core/command_turn.h"
#include "core/halyard.h"
#include "core/local_socket.h"
#include "common/command_table.h"
#include "device/btctl.h"
#include "gatt_client/gatt_client.h"
#include "gatt_server/gatt_server.h"
#include "spp/spp.h"
#include "common/peer_trust.h"

// Serves text commands on a Unix socket, one client and one request at a time. Start-up binds the
// socket with init(), then start_listener() runs listen_thread, which accepts a client, checks its
// uid, reads once and passes the bytes to dispatch_command. That splits them into words, looks the
// first up in cmds, runs the handler under command_turn and sends one reply line. The listening
// descriptor, the path and the claim on the socket file are shared state, so init() must succeed
// before the thread starts.
int m_listen_fd = -1;

namespace {

// Written by start-up before the listener thread exists, then only read.
const char* m_socket_path = HALYARD_SOCKET_PATH;
// Keeps the device and inode of the socket file that init_socket_at() put in place, which
// release_command_socket() compares before unlinking. Until a take succeeds its status is not
// LOCAL_SOCKET_TAKEN, so a release leaves the path alone and returns 1.
local_socket_claim m_socket_claim;


constexpr const char* NOT_FOUND_REPLY = "cmd not found or not input cmd, please check";

// How long one client may keep the listener waiting for its request or for room for its reply.
// skiff writes its whole request at once, so only a stalled or hostile client ever waits this.
constexpr int CLIENT_IO_TIMEOUT_MS = 3000;

// Monotonic rather than wall-clock time, so setting the system clock cannot stretch or cut a
// deadline. 2 s and 345678901 ns give 2000 + 345 = 2345.
long long monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// One read of at most `size` bytes, waiting no longer than CLIENT_IO_TIMEOUT_MS for it; -1 with
// errno ETIMEDOUT when nothing came in time. EINTR repeats the wait for the rest of the time.
ssize_t read_request(int client_fd, char* buffer, size_t size) {
    // The deadline is fixed once, outside the loop, so repeated signals cannot extend the total
    // wait.
    const long long deadline = monotonic_ms() + CLIENT_IO_TIMEOUT_MS;
    for (;;) {
        const long long remaining = deadline - monotonic_ms();
        if (remaining <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd waiting = {client_fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(remaining));
        if (ready < 0 && errno != EINTR) return -1;
        // Timeout and EINTR both go back to the top, where the deadline decides. A signal after
        // 1200 ms leaves a new poll of about 1800 ms; a full timeout ends there with ETIMEDOUT.
        if (ready <= 0) continue;
        // poll also reports a hang-up as ready, so a peer that closed without sending gives 0
        // here, which the caller tells apart from -1.
        const ssize_t received = read(client_fd, buffer, size);
        if (received < 0 && errno == EINTR) continue;
        return received;
    }
}

// The wrappers pass the argument slots on as they are: a missing word arrives as null.
int cmd_power(int, char** argv) { return btctl_power(m_connection, argv[0]); }
int cmd_discoverable(int, char** argv) { return btctl_discoverable(m_connection, argv[0]); }
int cmd_pairable(int, char** argv) { return btctl_pairable(m_connection, argv[0]); }
int cmd_scan(int, char** argv) { return btctl_scan(m_connection, argv[0]); }
int cmd_pair(int, char** argv) { return btctl_pair(m_connection, argv[0]); }
int cmd_remove(int, char** argv) { return btctl_remove(m_connection, argv[0]); }
// Connect and disconnect share one function; the last argument is the only difference between
// them.
int cmd_connect(int, char** argv) { return btctl_connect(m_connection, argv[0], "Connect"); }
int cmd_disconnect(int, char** argv) { return btctl_connect(m_connection, argv[0], "Disconnect"); }
int cmd_list_devices(int, char**) { return btctl_devices(m_connection); }
int cmd_list_serviceinfo(int, char** argv) { return list_serviceinfo(m_connection, argv[0]); }
int cmd_ble_read(int, char** argv) { return gatt_read(m_connection, argv[0]); }
int cmd_ble_write(int, char** argv) { return gatt_write(m_connection, argv[0], argv[1]); }
int cmd_notify(int, char** argv) { return notify_change(m_connection, argv[0], argv[1]); }

// GATT server
int cmd_gatt_service_create(int, char**) { return gatt_service(m_connection); }
int cmd_gatt_service_unregister(int, char**) { return gatt_service_unregister(m_connection); }
int cmd_gatt_advertise(int, char** argv) { return gatt_advertise(m_connection, argv[0]); }
int cmd_service_write(int, char** argv) { return service_write(m_connection, argv[0], argv[1]); }
int cmd_service_read(int, char** argv) { return service_read(m_connection, argv[0]); }
// The final flag separates the two send commands: FALSE here for notify-send, TRUE below for
// indicate-send.
int cmd_notify_send(int, char** argv) { return notify_send(m_connection, argv[0], argv[1], FALSE); }
int cmd_indicate_send(int, char** argv) { return notify_send(m_connection, argv[0], argv[1], TRUE); }

// The command socket's handlers, bound to the words of the command table (common/command_table),
// which gives their order, their help texts and what the scripting protocol and skiff know of them.
struct socket_binding {
    const char* word;
    action_t action;
};

const socket_binding socket_handlers[] = {
    {"power", cmd_power},
    {"discoverable", cmd_discoverable},
    {"pairable", cmd_pairable},
    {"scan", cmd_scan},
    {"pair", cmd_pair},
    {"remove", cmd_remove},
    {"connect", cmd_connect},
    {"disconnect", cmd_disconnect},
    {"list-devices", cmd_list_devices},
    {"list-attributes", cmd_list_serviceinfo},
    {"ble-read", cmd_ble_read},
    {"ble-write", cmd_ble_write},
    {"notify", cmd_notify},
    {"gatt-service", cmd_gatt_service_create},
    {"gatt-service-unregister", cmd_gatt_service_unregister},
    {"advertise", cmd_gatt_advertise},
    {"ble-service-write", cmd_service_write},
    {"ble-service-read", cmd_service_read},
    {"notify-send", cmd_notify_send},
    {"indicate-send", cmd_indicate_send},
    {"spp-connect", spp_connect},
    {"spp-send", spp_send},
    {"spp-disconnect", spp_disconnect},
    {"spp-server", spp_server},
    {"spp-serverstop", spp_serverstop},
};

// The table's command socket rows in their order, each with its handler, then the terminator
// row. COMMANDS is constant-initialised, so it is complete before this runs.
std::array<cmds_t, COMMAND_SOCKET_ROWS + 1> socket_table() {
    std::array<cmds_t, COMMAND_SOCKET_ROWS + 1> table{};
    for (int index = 0; index < COMMAND_SOCKET_ROWS; ++index) {
        const command_row* row = command_socket_row(index);
        action_t action = nullptr;
        for (const socket_binding& binding : socket_handlers)
            if (row && strcmp(binding.word, row->word) == 0) action = binding.action;
        table[index] = {row ? row->word : "", action, row ? row->socket_help : ""};
    }
    table[COMMAND_SOCKET_ROWS] = {"", nullptr, ""};
    return table;
}

const std::array<cmds_t, COMMAND_SOCKET_ROWS + 1> socket_rows = socket_table();

}  // namespace

const cmds_t* const cmds = socket_rows.data();

// Prints to the daemon's own output; the client that sent an unknown command gets just the short
// reply.
void usage() {
    for (const cmds_t* row = cmds; row->cmd[0] != '\0'; ++row) g_print("%s -> %s\n", row->cmd, row->help);
}

// Sends "<str> <err_str>" with its terminating NUL and returns 0, or -1 for a negative descriptor
// or a failed write. A null err_str becomes "FAIL". Text beyond 254 characters is cut by snprintf,
// so the reply stays terminated.
int send_back_cmd_result(int client_fd, const char* str, const char* err_str) {
    if (client_fd < 0) return -1;
    char reply[HALYARD_BUFFER_SIZE] = {};
    snprintf(reply, sizeof reply, "%s %s", str ? str : "No function name", err_str ? err_str : "FAIL");
    g_print("[result]: %s\n", reply);
    const size_t length = strlen(reply) + 1;
    // MSG_NOSIGNAL: a client that has gone must cost a failed write, never the process.
    ssize_t written = send(client_fd, reply, length, MSG_NOSIGNAL);
    // send() works on sockets only; for a pipe or a file it fails with ENOTSOCK, and plain write()
    // takes over.
    if (written < 0 && errno == ENOTSOCK) written = write(client_fd, reply, length);
    if (written < 0) {
        g_print("write %s to client_fd:%d fail (error:%s)\n", reply, client_fd, g_strerror(errno));
        return -1;
    }
    return 0;
}

// Cuts the buffer in place, so the returned word and the argv entries point into `work` and live
// only as long as it does. Returns null when there is no command word: an empty or all-blank
// request, or one that begins with NUL, since only spaces are skipped at the front.
char* split_request(char* work, int data_len, char** argv, int* argc) {
    char* func_name = nullptr;
    *argc = 0;
    int start = 0;
    while (start < data_len && work[start] == ' ') ++start;
    // Despite its name, `end` is where the current word begins. While it still equals `start`, no
    // separator has been passed and the word is the command.
    int end = start;
    // Runs up to and including data_len, because the NUL there closes the last word. "pair  AA" (8
    // bytes, two blanks): count 4 yields "pair" and moves `end` to 5; count 5 finds no word and
    // moves it to 6; count 8 yields argv[0] = "AA".
    for (int count = start; count <= data_len; ++count) {
        // Blank and NUL are the only separators: the byte without bit 0x20 is zero.
        if ((static_cast<unsigned char>(work[count]) & ~0x20u) != 0) continue;
        work[count] = '\0';
        // `count > end` drops the empty words between adjacent separators. Once ten arguments are
        // stored, further words are ignored, which keeps argv's last slot null.
        if (count > end && *argc < HALYARD_MAX_ARGS) {
            if (end == start) {
                func_name = &work[end];
                g_print("func_name =%s\n", func_name);
            } else {
                argv[*argc] = &work[end];
                g_print("argv[%d] =%s\n", *argc, argv[*argc]);
                ++*argc;
            }
        }
        end = count + 1;
    }
    return func_name;
}

void dispatch_command(int client_fd, char* data, int data_len) {
    // Clamped to 0..254 before the copy: a negative length would turn into a huge size_t in
    // memcpy, and 254 leaves the last byte of the 255-byte buffer as the NUL that split_request
    // requires.
    if (data_len < 0) data_len = 0;
    if (data_len > HALYARD_REQUEST_MAX) data_len = HALYARD_REQUEST_MAX;

    // The copy always ends in NUL, whatever the caller's buffer holds.
    char work[HALYARD_BUFFER_SIZE] = {};
    memcpy(work, data, data_len);
    g_print(" data_len %d\n", data_len);
    g_print("data %s\n", work);

    // One slot more than split_request can fill, all null at first: handlers may read argv[0] and
    // argv[1] without looking at argc, and the list ends in null even with ten arguments.
    char* argv[HALYARD_MAX_ARGS + 1] = {};
    int argc = 0;
    char* func_name = split_request(work, data_len, argv, &argc);

    if (func_name) {
        for (const cmds_t* row = cmds; row->cmd[0] != '\0'; ++row) {
            if (strcmp(row->cmd, func_name) == 0) {
                // Declared outside the inner block so that the turn is released before the reply
                // is sent; a client slow to read then does not hold up the other users of the
                // turn.
                int result;
                {
                    // A command of the scripting protocol may be running: wait for it.
                    std::lock_guard turn(command_turn);
                    result = row->action(argc, argv);
                }
                send_back_cmd_result(client_fd, func_name, getErrorString(result));
                return;
            }
        }
    }
    // Reached with no command word or an unknown one. The null second part makes the reply end in
    // "FAIL".
    send_back_cmd_result(client_fd, NOT_FOUND_REPLY, nullptr);
    usage();
}

bool peer_is_trusted(int client_fd) {
    uid_t peer = 0;
    if (!socket_peer_uid(client_fd, &peer)) {
        g_print("refused command client fd(%d): no peer credentials (%s)\n", client_fd,
                g_strerror(errno));
        return false;
    }
    if (uid_is_trusted(peer)) return true;
    g_print("refused command client fd(%d): uid %u is neither root nor the daemon's user\n",
            client_fd, static_cast<unsigned>(peer));
    return false;
}

// Runs for the rest of the process, handling clients strictly in turn: a long command delays the
// next accept. It returns only when listen() fails, after closing the descriptor and giving up the
// socket file.
void* listen_thread(void*) {
    if (listen(m_listen_fd, 1) < 0) {
        g_print("listen failed (%s), listen_fd = %d\n", g_strerror(errno), m_listen_fd);
        if (m_listen_fd >= 0) close(m_listen_fd);
        release_command_socket();
        return nullptr;
    }
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_listen_fd, &readable);
        g_print("listen_thread\n");
        const int ready = select(m_listen_fd + 1, &readable, nullptr, nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            g_print("select failed (%s) listen_fd = %d\n", g_strerror(errno), m_listen_fd);
            // A lasting error would make select fail again at once; the pause keeps the loop from
            // spinning and flooding the output.
            sleep(1);
            continue;
        }
        if (!FD_ISSET(m_listen_fd, &readable)) continue;

        int client_fd;
        for (;;) {
            struct sockaddr peer_address;
            socklen_t peer_length = sizeof peer_address;
            client_fd = accept4(m_listen_fd, &peer_address, &peer_length, SOCK_CLOEXEC);
            // g_print may change errno, and both the EINTR test and the failure message below need
            // the value accept4 left.
            const int accept_errno = errno;
            g_print("%s got %d from accept ", m_socket_path, client_fd);
            errno = accept_errno;
            if (client_fd < 0 && errno == EINTR) continue;
            break;
        }
        if (client_fd < 0) {
            g_print("accept failed (%s)\n", g_strerror(errno));
            // The pending connection can keep the socket readable after a failure such as running
            // out of descriptors, so without this pause the loop would spin.
            sleep(1);
            continue;
        }
        if (!peer_is_trusted(client_fd)) {
            // Read what it sent before closing, so that it sees a plain close, not a reset.
            char dropped[HALYARD_BUFFER_SIZE];
            read_request(client_fd, dropped, sizeof dropped);
            close(client_fd);
            continue;
        }
        // A client that never reads its reply must not hold the listener either.
        const struct timeval send_timeout = {CLIENT_IO_TIMEOUT_MS / 1000, 0};
        setsockopt(client_fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

        char request[HALYARD_BUFFER_SIZE] = {};
        // This single read is taken as the whole request. Its limit is one byte below the buffer
        // size, so the zeroed last byte stays NUL.
        const ssize_t received = read_request(client_fd, request, HALYARD_REQUEST_MAX);
        if (received < 0) {
            g_print("read() failed (%s)\n", g_strerror(errno));
        } else if (received == 0) {
            g_print("read() failed, the peer of fd(%d) is shutdown\n", client_fd);
        } else {
            dispatch_command(client_fd, request, static_cast<int>(received));
        }
        // Closed on every outcome, so each connection carries at most one command.
        close(client_fd);
    }
}

// Binds but does not listen: connections are refused until listen_thread calls listen(). Unless
// the path is taken, the descriptor is closed and m_listen_fd goes back to -1.
int init_socket_at(const char* path) {
    m_socket_path = path;
    m_listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0) {
        g_print("%s: cannot create local socket server %s\n", "init", g_strerror(errno));
        return -1;
    }
    g_print("m_listen_fd %d\n", m_listen_fd);
    // Born 0600 under a temporary name and renamed into place: only root and the daemon's user
    // can ever connect, and no other user can hold the path for a moment.
    m_socket_claim = local_socket_take(m_listen_fd, path, 0600);
    switch (m_socket_claim.status) {
    case LOCAL_SOCKET_TAKEN:
        return 0;
    case LOCAL_SOCKET_IN_USE:
        g_print("halyard is already running on %s\n", path);
        break;
    case LOCAL_SOCKET_BIND_FAILED:
        // The temporary name is empty when the take failed before composing one, for instance
        // because the path is too long for a socket address; the message then names the path
        // itself.
        g_print("bind socket: %s failed: %s\n",
                m_socket_claim.temporary[0] ? m_socket_claim.temporary : path,
                g_strerror(m_socket_claim.error));
        break;
    case LOCAL_SOCKET_REPLACE_FAILED:
        g_print("replace socket: %s failed: %s\n", path, g_strerror(m_socket_claim.error));
        break;
    }
    close(m_listen_fd);
    m_listen_fd = -1;
    return -1;
}

int init() { return init_socket_at(HALYARD_SOCKET_PATH); }

int release_command_socket() { return local_socket_release(m_socket_path, m_socket_claim); }

// Call after init() has succeeded, since the thread uses m_listen_fd at once. pthread_create
// returns its error code instead of setting errno, hence rc in the message.
int start_listener() {
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, listen_thread, nullptr);
    if (rc != 0) {
        g_print("start_listener: pthread_create (%s)\n", g_strerror(rc));
        return -1;
    }
    return 0;
}
