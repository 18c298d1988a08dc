// A barrier for readers of the daemon's copy of BlueZ's objects, from any thread: it ends once
// the main loop has taken every signal that the bus had for the daemon when the barrier began,
// so that a listing shows a change BlueZ signalled before the request.
//
// A barrier is a Ping to the bus daemon: the bus delivers what it holds for us before its
// reply. A filter on the connection (GDBus's worker thread) counts the signals that feed the
// copy as they arrive and sees the reply; when the main loop has taken as many as arrived
// before it, the barrier ends there, without a turn of the main loop. Otherwise the main loop
// ends it, after the signals queued ahead of it.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <memory>

// The counts behind the decision, apart from the bus (the tests drive it directly).
class catch_up_ledger {
public:
    // GDBus's worker: a signal that may feed the copy arrived.
    void signal_arrived() { arrived_.fetch_add(1, std::memory_order_relaxed); }
    // Main loop: a subscription that feeds the copy has handled its signal.
    void signal_taken() { taken_.fetch_add(1, std::memory_order_release); }
    // GDBus's worker, at a barrier's reply: true when every signal that arrived before it has
    // been taken. Otherwise `*target` is the count the main loop must pass the barrier at.
    bool caught_up(uint64_t* target) const {
        *target = arrived_.load(std::memory_order_relaxed);
        return taken_.load(std::memory_order_acquire) >= *target;
    }
    // Main loop, at a barrier queued behind the signals: all that arrived before `target` were
    // dispatched. What the filter counted and no subscription took is written off here.
    void main_loop_passed(uint64_t target) {
        uint64_t taken = taken_.load(std::memory_order_relaxed);
        while (taken < target && !taken_.compare_exchange_weak(taken, target, std::memory_order_release)) {
        }
    }

private:
    std::atomic<uint64_t> arrived_{0}, taken_{0};
};

struct catch_up_ticket;

// Adds the filter to the daemon's connection. Without it a barrier is a turn of the main loop.
void catch_up_install(GDBusConnection* connection);

// Declared first in each subscription callback that feeds the copy (each subscribed once): on
// leaving, it counts the signal as taken, whatever the callback made of it.
struct catch_up_signal_taken {
    catch_up_signal_taken() = default;
    catch_up_signal_taken(const catch_up_signal_taken&) = delete;
    catch_up_signal_taken& operator=(const catch_up_signal_taken&) = delete;
    ~catch_up_signal_taken();
};

// Starts a barrier now (any thread but the main loop's).
std::shared_ptr<catch_up_ticket> catch_up_start();
// Waits for it, at most `timeout_ms`. False when it did not end in time (the main loop may be in
// a call of its own). A failed Ping (no bus daemon) ends it as well.
bool catch_up_wait(const std::shared_ptr<catch_up_ticket>& ticket, int timeout_ms);
