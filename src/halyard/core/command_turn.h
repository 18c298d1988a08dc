// The one command turn of the process: the command bodies are not reentrant, so the command
// socket's listener and the scripting protocol's runners each hold it while a body runs. The
// main loop never takes it, so a body that waits for the main loop cannot deadlock on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A timed lock built from a mutex and a condition variable rather than std::timed_mutex, whose
// try_lock_for calls pthread_mutex_clocklock: GCC 12's ThreadSanitizer does not intercept that
// call and then reports every unlock as an unlock of an unlocked mutex. The condition wait is
// intercepted, so the turn stays checked under ThreadSanitizer. Meets Lockable and
// TimedLockable's try_lock_for, for std::lock_guard and std::unique_lock.
class command_turn_lock {
public:
    void lock() {
        std::unique_lock guard(m_mutex);
        m_free.wait(guard, [this] { return !m_held; });
        m_held = true;
    }

    bool try_lock() {
        std::lock_guard guard(m_mutex);
        if (m_held) return false;
        m_held = true;
        return true;
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
        std::unique_lock guard(m_mutex);
        if (!m_free.wait_for(guard, wait, [this] { return !m_held; })) return false;
        m_held = true;
        return true;
    }

    void unlock() {
        {
            std::lock_guard guard(m_mutex);
            m_held = false;
        }
        m_free.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    bool m_held = false;
};

inline command_turn_lock command_turn;
