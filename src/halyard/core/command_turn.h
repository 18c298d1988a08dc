// The whole command turn as a Lockable (std::lock_guard), for those that run command bodies
// alone, beside no other command: the command socket's listener, re-registration, the board's
// passes. The scripting protocol takes narrower claims of the same table (core/turn_table: a
// device's turn, the adapter's), so that it never runs beside these either. The main loop never
// takes a turn, so a body that waits for the main loop cannot deadlock on it.
#pragma once

#include <chrono>
#include <utility>

#include "core/turn_table.h"

class whole_command_turn {
public:
    // Only one thread holds the whole turn at a time, so only the holder touches `held_`.
    void lock() { held_ = command_turns().take(turn_claim::whole_turn()); }
    // TimedLockable's, for std::unique_lock: a waiter that gives up leaves `held_` alone.
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
        const auto deadline = turn_table::clock::now() + std::chrono::duration_cast<turn_table::clock::duration>(wait);
        const turn_table::ticket taken = command_turns().take(turn_claim::whole_turn(), deadline);
        if (!taken) return false;
        held_ = taken;
        return true;
    }
    void unlock() { command_turns().release(std::exchange(held_, 0)); }

private:
    turn_table::ticket held_ = 0;
};

inline whole_command_turn command_turn;
