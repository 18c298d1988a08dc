#include "api/api_cancel.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "api/api_reply.h"
#include "bus/bus.h"
#include "bus/bus_names.h"
#include "bus/bus_state.h"
#include "bus/object_copy.h"
#include "core/turn_table.h"

cancel_call api_cancel_call_for(const api_request& request) {
    const char* method = nullptr;
    if (request.cmd == "pair") method = "CancelPairing";
    else if (request.cmd == "connect") method = "Disconnect";
    if (!method || request.args.empty()) return {};
    copied_device device;
    if (!object_copy_device(request.args[0], &device)) return {};
    return {device.path, method};
}

request_cancel_watch::request_cancel_watch(int fd, const api_request& request, const reply_sink& sink)
    : fd_(fd), sink_(sink), cmd_(request.cmd), on_cancel_(api_cancel_call_for(request)),
      stop_fd_(eventfd(0, EFD_CLOEXEC)), cancellable_(g_cancellable_new()) {
    bus_set_thread_cancellable(cancellable_);
    // Without its descriptor the request is served as before, only not cancelled.
    if (stop_fd_ >= 0) thread_ = std::thread([this] { watch(); });
}

request_cancel_watch::~request_cancel_watch() {
    bus_set_thread_cancellable(nullptr);
    if (thread_.joinable()) {
        const uint64_t one = 1;
        while (write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    if (stop_fd_ >= 0) close(stop_fd_);
    g_object_unref(cancellable_);
}

bool request_cancel_watch::start_running() {
    int expected = waiting;
    return phase_.compare_exchange_strong(expected, running);
}

void request_cancel_watch::watch() {
    for (;;) {
        // No events asked of the client's side: a hang-up is reported all the same, and bytes
        // the client sends after its request wake nothing. A client that only shut its writing
        // side is still there to read its reply.
        pollfd watched[2] = {{fd_, 0, 0}, {stop_fd_, POLLIN, 0}};
        const int ready = poll(watched, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || watched[1].revents) return;
        if (!(watched[0].revents & (POLLHUP | POLLERR))) continue;
        if (sink_.shut_by_daemon()) return;  // the daemon closed it: the command runs on
        break;
    }
    int expected = waiting;
    if (phase_.compare_exchange_strong(expected, given_up)) {
        g_print("api: %s given up by its client before its turn came\n", cmd_.c_str());
        abandoned_.store(true);
        command_turns().wake();
        return;
    }
    // BlueZ first, so that the pairing or connection is called off there before the body's
    // call ends and its clean-up runs.
    if (!on_cancel_.path.empty())
        g_dbus_connection_call(m_connection, BLUEZ_BUS_NAME, on_cancel_.path.c_str(), DEVICE_IFACE,
                               on_cancel_.method.c_str(), nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               nullptr, nullptr);
    g_print("api: %s cancelled by its client%s%s\n", cmd_.c_str(), on_cancel_.path.empty() ? "" : ": ",
            on_cancel_.path.empty() ? "" : (on_cancel_.method + " " + on_cancel_.path).c_str());
    g_cancellable_cancel(cancellable_);
}
