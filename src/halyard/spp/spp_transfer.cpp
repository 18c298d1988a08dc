// Serial Port Profile: spp-send, the test text or a file written to the open connection with a
// bound on how long a peer may stall it, its time stamps and progress.
#include "spp/spp.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/api_reply.h"
#include "common/result_codes.h"
#include "events/daemon_events.h"
#include "spp/spp_link.h"

using namespace spp_link;

namespace {

constexpr char test_str[] = "bluez spp test send string";

// Writes everything, but gives up when the peer takes nothing for spp_write_stall_ms: a peer that
// stops reading must not hold the listener thread, and with it every command, for ever. The
// writes do not block (MSG_DONTWAIT); the wait for room is the poll.
bool write_all(int fd, const char* data, size_t length) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(spp_write_stall_ms);
    while (length > 0) {
        // Rounded up: a remainder below a millisecond is still time to wait, not a time-out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd ready{fd, POLLOUT, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) return false;
        if (polled <= 0) continue;
        const ssize_t written = spp_platform.write_socket(fd, data, length);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        if (written == 0) {
            errno = EPIPE;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
        deadline = clock::now() + std::chrono::milliseconds(spp_write_stall_ms);
    }
    return true;
}

// The connection spp-send writes to, with a duplicate descriptor of its own so that a reader
// closing the socket meanwhile cannot make the transfer write to a reused descriptor number.
struct send_target {
    int fd = -1;
    int sk = -1;
    connection_slot* slot = nullptr;
    unsigned serial = 0;
    int error = ENOTCONN;  // why there is no fd
    // A connection is open but could not be duplicated (descriptor table full): nothing was
    // written and the links are fine.
    bool dup_failed() const { return slot && fd < 0; }
};

bool report_dup_failure(const send_target& target) {
    if (!target.dup_failed()) return false;
    errno = target.error;
    report_errno("spp_send: cannot duplicate the connection's socket, nothing sent");
    return true;
}

send_target pick_target() {
    std::lock_guard guard(spp_lock);
    send_target target;
    connection_slot* slot = m_client_sk != -1 ? &client_slot : m_server_sk != -1 ? &server_slot : nullptr;
    if (!slot) return target;
    target.slot = slot;
    target.sk = *slot->sk;
    target.serial = *slot->serial;
    target.fd = fcntl(target.sk, F_DUPFD_CLOEXEC, 0);
    if (target.fd < 0) target.error = errno;
    return target;
}

int send_test_text() {
    send_target target = pick_target();
    if (report_dup_failure(target)) return VELMAR_BLUETOOTH_UNKNOW_ERR;
    bool sent = false;
    int error = target.error;
    transfer_meter meter(sizeof test_str - 1);
    if (target.fd >= 0) {
        sent = write_all(target.fd, test_str, sizeof test_str - 1);
        error = errno;
        close(target.fd);
    }
    if (sent) {
        meter.sent(sizeof test_str - 1);
        meter.finish();
        return VELMAR_BLUETOOTH_SUCCESS;
    }
    errno = error;
    report_errno("ERROR: Error writing to device");
    close_any_connection(client_slot);
    close_any_connection(server_slot);
    return VELMAR_BLUETOOTH_UNKNOW_ERR;
}

int send_file(const char* path) {
    g_print("the path: %s\n", path);
    // O_NONBLOCK: opening a FIFO must not wait for a writer; anything but a regular file is
    // refused below anyway.
    const int file = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        g_print("ERROR: Unable to open print file");
        command_reason("ERROR: Unable to open print file");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    struct stat file_stat = {};
    if (fstat(file, &file_stat) < 0) {
        g_print("state file failed, %s\n", g_strerror(errno));
        command_reason("state file failed, %s", g_strerror(errno));
        close(file);
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    if (!S_ISREG(file_stat.st_mode)) {
        // A directory would be "sent" as 0 bytes, a FIFO or a device may never end.
        g_print("ERROR: %s is not a regular file, not sent\n", path);
        command_reason("ERROR: %s is not a regular file, not sent", path);
        close(file);
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    g_print("[FILE_SIZE]: %ld bytes\n", static_cast<long>(file_stat.st_size));
    lseek(file, 0, SEEK_SET);

    send_target target = pick_target();
    if (report_dup_failure(target)) {
        close(file);
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    spp_print_time("[START_TIME]");
    transfer_meter meter(static_cast<gint64>(file_stat.st_size));
    spp_transfer_events transfer(path, static_cast<long long>(file_stat.st_size));
    char buffer[SPP_BUFFER_SIZE] = {};
    for (;;) {
        const ssize_t got = read(file, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Part of the file went: that is no success. The link itself is fine.
            const int error = errno;
            g_print("ERROR: Error reading file %s: %s\n", path, g_strerror(error));
            command_reason("ERROR: Error reading file %s: %s", path, g_strerror(error));
            if (target.fd >= 0) close(target.fd);
            close(file);
            return VELMAR_BLUETOOTH_UNKNOW_ERR;
        }
        if (got == 0) break;
        if (target.fd < 0 || !write_all(target.fd, buffer, static_cast<size_t>(got))) {
            const int error = target.fd < 0 ? target.error : errno;
            g_print("ERROR: Error writing to device %s", g_strerror(error));
            command_reason("ERROR: Error writing to device: %s", g_strerror(error));
            if (target.fd >= 0) close(target.fd);
            if (target.slot) close_connection(*target.slot, target.sk, target.serial);
            close(file);
            return VELMAR_BLUETOOTH_UNKNOW_ERR;
        }
        meter.sent(static_cast<size_t>(got));
        transfer.sent(static_cast<size_t>(got));
        memset(buffer, 0, static_cast<size_t>(got));
        run_test_hook("block-sent");
    }
    transfer.done();
    spp_print_time("[STOP_TIME]");
    meter.finish();
    if (target.fd >= 0) close(target.fd);
    close(file);
    return VELMAR_BLUETOOTH_SUCCESS;
}

}  // namespace

int spp_send(int, char** argv) {
    g_print("spp_send\n");
    const char* path = argv ? argv[0] : nullptr;
    if (!path || path[0] == '\0') return send_test_text();
    return send_file(path);
}
