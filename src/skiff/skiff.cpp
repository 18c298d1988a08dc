// skiff: sends one command line to the halyard daemon and prints its one reply; with options
// it speaks the scripting protocol instead (skiff_api.cpp).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "skiff/skiff_api.h"
#include "common/command_request.h"
#include "common/exit_status.h"
#include "common/peer_trust.h"
#include "common/command_table.h"

namespace {

constexpr const char* SOCKET_PATH = "/tmp/bt_demo";
constexpr int ATTEMPTS = 5;
// Pause before the second connection attempt, doubled before each further one: 0.2 + 0.4 +
// 0.8 + 1.6 s, so that a script rides out a daemon that is being restarted.
constexpr long FIRST_PAUSE_MS = 200;
constexpr int REPLY_SIZE = 2048;

int m_client_fd = -1;

[[noreturn]] void usage() {
    printf("Usage: skiff <cmd>:\n");
    print_command_list(stdout);
    exit(255);
}

void connect_halyard() {
    for (int attempt = 0; attempt < ATTEMPTS && m_client_fd < 0; ++attempt)
        m_client_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_client_fd < 0) {
        printf("create client socket failed: %s\n", strerror(errno));
        printf("Error, connect %s failed\n", SOCKET_PATH);
        exit(255);
    }
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, SOCKET_PATH, sizeof address.sun_path - 1);
    long pause_ms = FIRST_PAUSE_MS;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (attempt > 0) {
            const int connect_errno = errno;
            const struct timespec pause = {pause_ms / 1000, (pause_ms % 1000) * 1000000};
            nanosleep(&pause, nullptr);
            pause_ms *= 2;
            errno = connect_errno;
        }
        if (connect(m_client_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0)
            return;
    }
    printf("connect server %s failed: %s\n", SOCKET_PATH, strerror(errno));
    printf("Error, connect %s failed\n", SOCKET_PATH);
    exit(255);
}

// Only a server of root or of our own user may hear the request and have its reply printed:
// anyone can bind a socket in /tmp.
void check_server() {
    uid_t server = 0;
    if (!socket_peer_uid(m_client_fd, &server)) {
        fprintf(stderr, "skiff: cannot check the server of %s: %s\n", SOCKET_PATH, strerror(errno));
        exit(API_STATUS_UNREACHABLE);
    }
    if (!uid_is_trusted(server)) {
        fprintf(stderr, "skiff: %s is served by uid %u, neither root nor you: nothing sent\n",
                SOCKET_PATH, static_cast<unsigned>(server));
        exit(API_STATUS_UNREACHABLE);
    }
}

}  // namespace

// skiff's own list of the command socket's words, in its own order and with its own texts.
void print_command_list(FILE* out) {
    for (int index = 0; const command_row* row = command_skiff_row(index); ++index)
        fprintf(out, "%s -> %s\n", row->word, row->help);
}

int main(int argc, char** argv) {
    if (argc < 2) usage();
    // Any option selects the scripting protocol; a command word never starts with '-'. So does
    // a command or an argument word that only the scripting protocol knows (the command table
    // says which): the command socket would answer it "FAIL", or drop the word.
    if ((argv[1][0] == '-' && argv[1][1] != '\0') || command_goes_to_scripting(argc - 1, argv + 1))
        return skiff_api_main(argc, argv);

    char cmd[SKIFF_REQUEST_SIZE];
    const size_t length = skiff_build_request(cmd, argc - 1, argv + 1);
    if (length == 0) {
        // The daemon would wait for data that never comes while we wait for its reply.
        printf("empty command, nothing sent\n");
        return 255;
    }

    connect_halyard();
    check_server();
    printf("cmd: %s\n", cmd);
    // MSG_NOSIGNAL: a daemon that closes without reading must not kill us silently.
    while (send(m_client_fd, cmd, length, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }

    char buffer[REPLY_SIZE + 1];
    ssize_t received;
    do {
        memset(buffer, 0, sizeof buffer);
        received = read(m_client_fd, buffer, REPLY_SIZE);
        printf("[get %d bytes:] %s\n", static_cast<int>(received), buffer);
    } while (received < 0);

    close(m_client_fd);
    // A daemon that closes without a reply (it ended, or refused us) is no success.
    return received > 0 ? 0 : 255;
}
