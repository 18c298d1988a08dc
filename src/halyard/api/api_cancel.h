// A running scripting request called off by its client: the client closes its connection
// (skiff does when it is interrupted). What BlueZ is doing for the request is called off where
// BlueZ has a way (a pairing: CancelPairing; a connection: Disconnect), the request's bus call
// in progress ends at once, and its turn is free again as soon as the body has cleaned up.
#pragma once

#include <atomic>
#include <gio/gio.h>
#include <string>
#include <thread>

#include "api/api_request.h"

class reply_sink;

// The BlueZ call that calls off what `request` started, as "METHOD" on the device's path; empty
// when BlueZ has none (the request's own call is still cut short).
struct cancel_call {
    std::string path;
    std::string method;
};
cancel_call api_cancel_call_for(const api_request& request);

// Watches the connection `fd` while the request waits for its turn and runs, from a thread of
// its own; set as the body thread's bus cancellable. A request whose client leaves while it
// waits gives its place up (`abandoned`, for turn_table::take) and never runs. Stopped and
// joined when it goes.
class request_cancel_watch {
public:
    request_cancel_watch(int fd, const api_request& request, const reply_sink& sink);
    ~request_cancel_watch();
    request_cancel_watch(const request_cancel_watch&) = delete;
    request_cancel_watch& operator=(const request_cancel_watch&) = delete;

    const std::atomic<bool>* abandoned() const { return &abandoned_; }
    // The turn came: from now on a close calls the running command off. False when the client
    // left first (the turn is then to be given back and nothing run).
    bool start_running();

private:
    void watch();
    enum phase { waiting, running, given_up };
    std::atomic<int> phase_{waiting};
    std::atomic<bool> abandoned_{false};

    int fd_;
    const reply_sink& sink_;
    std::string cmd_;
    cancel_call on_cancel_;
    int stop_fd_ = -1;
    GCancellable* cancellable_;
    std::thread thread_;
};
