// The turns that command bodies take, so that two bodies that must not run at once never do
// while bodies on different devices run side by side. A claim is either the whole turn (it runs
// beside no other claim: the command socket, re-registration, the board's passes, the commands
// that share state of the whole daemon) or a set of keys (a device, the adapter): two claims
// conflict when either is whole or they share a key. Claims are served in the order they
// arrive: one waits for every earlier claim it conflicts with, held or still waiting, so two
// commands on one device run in the order they came and the whole turn is never starved.
// The table's own lock is held only to look at the queue, never while a body runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

struct turn_claim {
    bool whole = false;
    std::vector<std::string> keys;  // for a claim that is not whole; none: it waits for nothing

    static turn_claim whole_turn() { return {true, {}}; }
};

// A key of the claim for one device, by its address in any case.
std::string turn_device_key(const std::string& address);
inline constexpr const char* TURN_ADAPTER_KEY = "adapter";

class turn_table {
public:
    using clock = std::chrono::steady_clock;
    using ticket = uint64_t;  // 0: none

    // Waits until `claim` conflicts with no earlier claim, then holds it and returns its
    // ticket; 0 when `deadline` passed first (its place in the queue is given up).
    ticket take(const turn_claim& claim, clock::time_point deadline);
    // The same, given up as well once `abandoned` is set and wake() called (its client left).
    ticket take(const turn_claim& claim, clock::time_point deadline, const std::atomic<bool>* abandoned);
    // The waiters look at their `abandoned` flags again.
    void wake();
    // Without a deadline.
    ticket take(const turn_claim& claim);
    // Gives up a held claim; the claims waiting behind it look again. A second release of the
    // same ticket does nothing.
    void release(ticket held);

    // How many claims are held and how many wait (for tests and the log).
    size_t held() const;
    size_t waiting() const;

private:
    struct entry {
        ticket id;
        turn_claim claim;
        bool granted;
    };
    static bool conflict(const turn_claim& a, const turn_claim& b);
    bool may_run(std::list<entry>::const_iterator at) const;  // under mutex_

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<entry> queue_;  // in order of arrival
    ticket next_ = 1;
};

// The daemon's one table.
turn_table& command_turns();
