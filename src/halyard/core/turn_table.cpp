#include "core/turn_table.h"

#include <algorithm>
#include <glib.h>

std::string turn_device_key(const std::string& address) {
    g_autofree gchar* upper = g_ascii_strup(address.c_str(), -1);
    return std::string("device ") + upper;
}

bool turn_table::conflict(const turn_claim& a, const turn_claim& b) {
    const auto empty = [](const turn_claim& claim) { return !claim.whole && claim.keys.empty(); };
    if (empty(a) || empty(b)) return false;
    if (a.whole || b.whole) return true;
    for (const std::string& key : a.keys)
        if (std::find(b.keys.begin(), b.keys.end(), key) != b.keys.end()) return true;
    return false;
}

bool turn_table::may_run(std::list<entry>::const_iterator at) const {
    for (auto earlier = queue_.begin(); earlier != at; ++earlier)
        if (conflict(earlier->claim, at->claim)) return false;
    return true;
}

// A condition variable rather than a timed mutex: GCC 12's ThreadSanitizer does not intercept
// pthread_mutex_clocklock, which std::timed_mutex uses, and then reports every unlock as wrong;
// the condition wait is intercepted, so the turns stay checked.
turn_table::ticket turn_table::take(const turn_claim& claim, clock::time_point deadline) {
    return take(claim, deadline, nullptr);
}

turn_table::ticket turn_table::take(const turn_claim& claim, clock::time_point deadline,
                                    const std::atomic<bool>* abandoned) {
    std::unique_lock lock(mutex_);
    const ticket id = next_++;
    const auto at = queue_.insert(queue_.end(), entry{id, claim, false});
    const auto given_up = [abandoned] { return abandoned && abandoned->load(); };
    const auto ends = [&] { return given_up() || may_run(at); };
    const bool ended = deadline == clock::time_point::max() ? (changed_.wait(lock, ends), true)
                                                            : changed_.wait_until(lock, deadline, ends);
    if (!ended || given_up()) {
        queue_.erase(at);
        lock.unlock();
        // Those behind it may have waited only for it.
        changed_.notify_all();
        return 0;
    }
    at->granted = true;
    return id;
}

void turn_table::wake() {
    // Under the lock, so that a waiter between its look at the flag and its wait is not missed.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

turn_table::ticket turn_table::take(const turn_claim& claim) {
    return take(claim, clock::time_point::max());
}

void turn_table::release(ticket held) {
    if (!held) return;
    {
        std::lock_guard lock(mutex_);
        const auto at = std::find_if(queue_.begin(), queue_.end(),
                                     [held](const entry& e) { return e.id == held && e.granted; });
        if (at == queue_.end()) return;
        queue_.erase(at);
    }
    changed_.notify_all();
}

size_t turn_table::held() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(queue_.begin(), queue_.end(), [](const entry& e) { return e.granted; }));
}

size_t turn_table::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(queue_.begin(), queue_.end(), [](const entry& e) { return !e.granted; }));
}

turn_table& command_turns() {
    static turn_table table;
    return table;
}
