// What a watcher is promised about the lines it gets: every loss is told, a notice comes before
// the gap it explains and not more often than every half queue, long lines arrive whole through
// many partial writes, each format gets its own rendering, and a peer that only shut its
// sending side still gets events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "events/event_hub.h"
#include "watcher_support.h"

namespace {

using namespace hub_test;

// Publishes `count` events of `kind`, waiting for the writer every 1024, so that losses come
// from a watcher's queue and never from the inbox.
void publish_in_steps(const char* kind, int count) {
    for (int n = 0; n < count; ++n) {
        event_publish(std::move(event(kind).number("n", n)));
        if (n % 1024 == 1023) {
            ASSERT_TRUE(eventually(all_handled));
        }
    }
    ASSERT_TRUE(eventually(all_handled));
}

struct received {
    std::vector<std::string> lines;
    uint64_t events = 0;
    uint64_t lost = 0;  // summed over the notices
};

// Reads lines until the stream has been quiet for `quiet`.
void read_until_quiet(line_reader& reader, received& into, std::chrono::milliseconds quiet = 500ms) {
    std::string line;
    while (reader.next(line, quiet)) {
        if (const uint64_t lost = lost_count_of(line))
            into.lost += lost;
        else
            ++into.events;
        into.lines.push_back(line);
    }
}

// A watcher that stops reading twice. The first time it reads a little while it is still held
// up (a few slots of its queue come free, far fewer than half), more events come, then it reads
// everything; the second time it reads everything at once.
received stall_and_read_twice(uint64_t* published) {
    constexpr int over = 3000;
    constexpr int queue = static_cast<int>(EVENT_WATCHER_QUEUE_LINES);
    event_watch request;
    request.kinds = {"step"};
    const int fd = watch(request);
    EXPECT_TRUE(eventually([] { return event_hub_statistics().watchers == 1; }));
    const uint64_t before = event_hub_statistics().published;
    line_reader reader(fd);
    received got;

    publish_in_steps("step", queue + over);
    std::string line;
    for (int i = 0; i < 2000 && reader.next(line); ++i) got.lines.push_back(line), ++got.events;
    std::this_thread::sleep_for(100ms);  // the writer refills the socket from the queue
    publish_in_steps("step", over);
    read_until_quiet(reader, got);

    publish_in_steps("step", queue + over);
    read_until_quiet(reader, got);
    *published = event_hub_statistics().published - before;
    close(fd);
    EXPECT_TRUE(eventually([] { return event_hub_statistics().watchers == 0; }));
    return got;
}

TEST(EventDelivery, EveryGapInSeqFollowsANoticeAndNoticesAreHalfAQueueApart) {
    expect_no_watchers();
    uint64_t published = 0;
    const received got = stall_and_read_twice(&published);
    ASSERT_GT(got.lost, 0u);
    EXPECT_EQ(got.events + got.lost, published);

    uint64_t last_seq = 0;
    bool after_notice = false;
    size_t notices = 0;
    size_t since_notice = 0;
    for (const std::string& line : got.lines) {
        if (lost_count_of(line)) {
            if (notices > 0) {
                EXPECT_GE(since_notice, EVENT_WATCHER_QUEUE_LINES / 2 - 1)
                    << "notice " << notices + 1 << " came " << since_notice << " events after the last";
            }
            ++notices;
            since_notice = 0;
            after_notice = true;
            continue;
        }
        const uint64_t seq = seq_of(line);
        if (last_seq != 0 && seq != last_seq + 1) {
            EXPECT_TRUE(after_notice) << "seq " << last_seq << " then " << seq << " without a notice";
        }
        last_seq = seq;
        after_notice = false;
        ++since_notice;
    }
    EXPECT_EQ(notices, 2u);
}

// Events too large for the inbox to keep up with a producer that never waits: what the inbox
// drops is lost for the watcher too, and is told as such.
TEST(EventDelivery, EventsDroppedAtTheInboxAreToldAsLost) {
    expect_no_watchers();
    event_watch request;
    request.kinds = {"flood"};
    const int fd = watch(request);
    ASSERT_TRUE(eventually([] { return event_hub_statistics().watchers == 1; }));
    const event_hub_stats before = event_hub_statistics();

    received got;
    std::atomic<bool> publishing{true};
    std::thread reader_thread([&] {
        line_reader reader(fd);
        while (publishing) read_until_quiet(reader, got, 200ms);
        read_until_quiet(reader, got);
    });
    const std::string payload(64 * 1024, 'f');
    for (int round = 0; round < 20 && event_hub_statistics().dropped == before.dropped; ++round) {
        for (int n = 0; n < 500; ++n) event_publish(std::move(event("flood").text("pad", payload.c_str())));
        ASSERT_TRUE(eventually(all_handled, 20000ms));
    }
    publishing = false;
    reader_thread.join();
    const event_hub_stats after = event_hub_statistics();
    ASSERT_GT(after.dropped, before.dropped) << "the inbox never overflowed";
    EXPECT_EQ(got.events + got.lost, after.published - before.published);
    close(fd);
    EXPECT_TRUE(eventually([] { return event_hub_statistics().watchers == 0; }));
}

// A line many times the socket's buffer goes out in many partial writes, each resuming where
// the last stopped.
TEST(EventDelivery, LineLongerThanManySendsArrivesWhole) {
    expect_no_watchers();
    event_watch request;
    request.kinds = {"long"};
    request.json = false;
    const int fd = watch(request, [](int hub_end) {
        const int small = 4096;
        setsockopt(hub_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    });
    ASSERT_TRUE(eventually([] { return event_hub_statistics().watchers == 1; }));
    // Not periodic, so that a resumption at a wrong offset cannot give the same bytes.
    std::string payload(256 * 1024, ' ');
    uint32_t state = 12345;
    for (char& c : payload) {
        state = state * 1103515245u + 12345u;
        c = "abcdefghijklmnopqrstuvwxyz0123456789"[(state >> 16) % 36];
    }
    event_publish(std::move(event("long").text("pad", payload.c_str())));
    event_publish(std::move(event("long").text("pad", "short")));
    line_reader reader(fd, 1000);  // small reads: the writer finds room a little at a time
    std::string line;
    ASSERT_TRUE(reader.next(line));
    const size_t value = line.find(" pad=");
    ASSERT_NE(value, std::string::npos) << line.substr(0, 100);
    EXPECT_EQ(line.size() - value - 5, payload.size());
    EXPECT_TRUE(line.compare(value + 5, std::string::npos, payload) == 0) << "the long line is corrupted";
    ASSERT_TRUE(reader.next(line));
    EXPECT_TRUE(line.size() > 10 && line.compare(line.size() - 10, 10, " pad=short") == 0) << line;
    close(fd);
    EXPECT_TRUE(eventually([] { return event_hub_statistics().watchers == 0; }));
}

// The hub renders an event once per format: a text watcher and a JSON watcher of the same kind
// each get theirs, whichever was first.
TEST(EventDelivery, TextAndJsonWatchersOfOneKindGetTheirOwnFormat) {
    expect_no_watchers();
    for (const bool text_first : {true, false}) {
        event_watch text_request, json_request;
        text_request.kinds = json_request.kinds = {"connected"};
        text_request.json = false;
        const int first = watch(text_first ? text_request : json_request);
        const int second = watch(text_first ? json_request : text_request);
        ASSERT_TRUE(eventually([] { return event_hub_statistics().watchers == 2; }));
        event_publish(std::move(event("connected").text("address", "AA:BB:CC:DD:EE:01")));
        line_reader text_reader(text_first ? first : second), json_reader(text_first ? second : first);
        std::string text_line, json_line;
        ASSERT_TRUE(text_reader.next(text_line));
        ASSERT_TRUE(json_reader.next(json_line));
        EXPECT_EQ(text_line.rfind("event {", 0), std::string::npos) << text_line;
        EXPECT_NE(text_line.find(" connected address=AA:BB:CC:DD:EE:01"), std::string::npos) << text_line;
        EXPECT_EQ(json_line.rfind("event {", 0), 0u) << json_line;
        EXPECT_NE(json_line.find("\"address\":\"AA:BB:CC:DD:EE:01\""), std::string::npos) << json_line;
        close(first);
        close(second);
        EXPECT_TRUE(eventually([] { return event_hub_statistics().watchers == 0; }));
    }
}

// Many tools shut their sending side once the request is written: the peer still reads.
TEST(EventDelivery, PeerThatShutItsSendingSideStillGetsEvents) {
    expect_no_watchers();
    event_watch request;
    request.kinds = {"connected"};
    request.json = false;
    const int fd = watch(request);
    ASSERT_TRUE(eventually([] { return event_hub_statistics().watchers == 1; }));
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    std::this_thread::sleep_for(200ms);  // the hub reads the end of the peer's stream meanwhile
    event_publish(std::move(event("connected").number("n", 1)));
    line_reader reader(fd);
    std::string line;
    ASSERT_TRUE(reader.next(line)) << "no event after the peer shut its sending side";
    EXPECT_NE(line.find(" connected n=1"), std::string::npos) << line;
    EXPECT_EQ(event_hub_statistics().watchers, 1u);
    close(fd);
    EXPECT_TRUE(eventually([] { return event_hub_statistics().watchers == 0; }));
}

}  // namespace
