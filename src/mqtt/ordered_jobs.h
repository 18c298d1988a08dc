// Requests waiting for a worker. Requests that name the same queue run one after another in the
// order they came; the others run as soon as a worker is free.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

class ordered_jobs {
public:
    using job = std::function<void()>;

    explicit ordered_jobs(size_t limit) : limit_(limit) {}

    // False when `limit` requests already wait: the caller answers that one itself.
    bool push(const std::string& queue, job work) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.size() >= limit_) return false;
        waiting_.push_back({queue, std::move(work)});
        ready_.notify_one();
        return true;
    }

    // Runs jobs; each worker thread calls this. After stop() the jobs still waiting are run too
    // (a job learns from its own flag that it should only answer), then serve() returns.
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            auto next = waiting_.end();
            ready_.wait(lock, [&] {
                next = pick();
                return next != waiting_.end() || (stopped_ && waiting_.empty());
            });
            if (next == waiting_.end()) return;
            entry taken = std::move(*next);
            waiting_.erase(next);
            if (!taken.queue.empty()) running_.insert(taken.queue);
            lock.unlock();
            taken.work();
            lock.lock();
            if (!taken.queue.empty()) {
                running_.erase(taken.queue);
                // The queue's next request may now run, on any worker.
                ready_.notify_all();
            }
        }
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        ready_.notify_all();
    }

    size_t waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_.size();
    }

private:
    struct entry {
        std::string queue;
        job work;
    };

    // The first waiting job whose queue is not running. Within one queue the first waiting is
    // its oldest, and none of it is taken while one of it runs: that keeps each queue in order.
    std::deque<entry>::iterator pick() {
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
            if (it->queue.empty() || !running_.count(it->queue)) return it;
        return waiting_.end();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<entry> waiting_;
    std::set<std::string> running_;
    size_t limit_;
    bool stopped_ = false;
};
