// Events on their way to the broker. While the broker is away they wait here, up to a limit;
// beyond it new events are dropped and counted, and the count takes their place in the stream,
// so a subscriber learns where the gap is.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

struct buffered_event {
    std::string kind;     // the topic's last level
    std::string payload;  // the event's JSON line; empty for a count of lost events
    size_t lost = 0;      // for a count: how many were dropped here
};

class event_buffer {
public:
    event_buffer(size_t max_events, size_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

    void push(std::string kind, std::string payload) {
        if (held_ >= max_events_ || bytes_ + payload.size() > max_bytes_) {
            // One count per gap: it does not count against the limit, and a gap needs space
            // to be freed before the next one can begin, so counts stay as few as events.
            if (events_.empty() || events_.back().lost == 0) events_.push_back({"events-lost", "", 0});
            ++events_.back().lost;
            ++dropped_total_;
            return;
        }
        bytes_ += payload.size();
        ++held_;
        events_.push_back({std::move(kind), std::move(payload), 0});
    }

    // Events lost before the first one held (the connection took them with it).
    void lost_front(size_t count) {
        if (events_.empty() || events_.front().lost == 0) events_.push_front({"events-lost", "", 0});
        events_.front().lost += count;
        dropped_total_ += count;
    }

    bool empty() const { return events_.empty(); }
    size_t held() const { return held_; }
    size_t dropped_total() const { return dropped_total_; }

    buffered_event pop() {
        buffered_event front = std::move(events_.front());
        events_.pop_front();
        if (front.lost == 0) {
            bytes_ -= front.payload.size();
            --held_;
        }
        return front;
    }

private:
    std::deque<buffered_event> events_;
    size_t max_events_;
    size_t max_bytes_;
    size_t held_ = 0;
    size_t bytes_ = 0;
    size_t dropped_total_ = 0;
};
