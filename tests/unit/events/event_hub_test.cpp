// The event hub with watchers on socketpairs: rendering, matching, waits, and a burst with a
// watcher that never reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <json-glib/json-glib.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "events/event_hub.h"
#include "watcher_support.h"

namespace {

using namespace std::chrono_literals;
using namespace hub_test;

JsonObject* parse_object(JsonParser* parser, const std::string& text) {
    g_autoptr(GError) error = nullptr;
    if (!json_parser_load_from_data(parser, text.c_str(), static_cast<gssize>(text.size()), &error))
        return nullptr;
    JsonNode* root = json_parser_get_root(parser);
    return JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
}

event sample() {
    event e("device-changed");
    e.text("address", "AA:BB:CC:DD:EE:01").text("alias", "my phone \"x\"").text("missing", nullptr);
    e.number("rssi", -42).boolean("connected", true);
    const unsigned char raw[] = {0x00, 0x01, 0xfe, 0x41};
    e.bytes("value", raw, sizeof raw);
    e.seq = 7;
    e.wall_us = 1766385000123456;  // 2025-12-22T06:30:00.123456Z
    return e;
}

TEST(EventRender, JsonCarriesEveryFieldWithItsType) {
    const std::string text = event_render_json(sample());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    g_autoptr(JsonParser) parser = json_parser_new();
    JsonObject* object = parse_object(parser, text);
    ASSERT_NE(object, nullptr) << text;
    EXPECT_STREQ(json_object_get_string_member(object, "time"), "2025-12-22T06:30:00.123456Z");
    EXPECT_EQ(json_object_get_int_member(object, "seq"), 7);
    EXPECT_STREQ(json_object_get_string_member(object, "kind"), "device-changed");
    EXPECT_STREQ(json_object_get_string_member(object, "address"), "AA:BB:CC:DD:EE:01");
    EXPECT_STREQ(json_object_get_string_member(object, "alias"), "my phone \"x\"");
    EXPECT_TRUE(json_object_get_null_member(object, "missing"));
    EXPECT_EQ(json_object_get_int_member(object, "rssi"), -42);
    EXPECT_TRUE(json_object_get_boolean_member(object, "connected"));
    EXPECT_STREQ(json_object_get_string_member(object, "value"), "0001fe41");
    // "kind" first, as in every record; then the stamp, the counter and the fields in order.
    g_autoptr(GList) members = json_object_get_members(object);
    std::vector<std::string> names;
    for (GList* l = members; l; l = l->next) names.emplace_back(static_cast<const char*>(l->data));
    EXPECT_EQ(names, (std::vector<std::string>{"kind", "time", "seq", "address", "alias", "missing",
                                               "rssi", "connected", "value"}));
}

TEST(EventRender, JsonRepairsTextThatIsNotUtf8) {
    event e("spp-transfer-started");
    e.text("path", "/tmp/\xff\xfe.bin");
    g_autoptr(JsonParser) parser = json_parser_new();
    EXPECT_NE(parse_object(parser, event_render_json(e)), nullptr);
}

TEST(EventRender, TextQuotesWhatWouldSplitTheLine) {
    EXPECT_EQ(event_render_text(sample()),
              "2025-12-22T06:30:00.123456Z device-changed address=AA:BB:CC:DD:EE:01 "
              "alias=\"my phone \\\"x\\\"\" missing=- rssi=-42 connected=true value=0001fe41");
    event empty("read");
    empty.text("uuid", "").bytes("value", nullptr, 0);
    EXPECT_EQ(event_render_text(empty).substr(28), "read uuid=\"\" value=\"\"");
}

// A list of texts (a device's UUIDs): an array in JSON, joined by commas in text, and a match
// holds when any one item equals its value.
TEST(EventRender, StringListsAreArraysAndMatchByItem) {
    event e("device-changed");
    e.strings("value", {"0000180d-0000-1000-8000-00805f9b34fb", "0000180f-0000-1000-8000-00805f9b34fb"});
    e.strings("none", {});
    g_autoptr(JsonParser) parser = json_parser_new();
    JsonObject* object = parse_object(parser, event_render_json(e));
    ASSERT_NE(object, nullptr);
    JsonArray* items = json_object_get_array_member(object, "value");
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(json_array_get_length(items), 2u);
    EXPECT_STREQ(json_array_get_string_element(items, 1), "0000180f-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(json_array_get_length(json_object_get_array_member(object, "none")), 0u);
    EXPECT_EQ(event_render_text(e).substr(28),
              "device-changed value=0000180d-0000-1000-8000-00805f9b34fb,"
              "0000180f-0000-1000-8000-00805f9b34fb none=-");
    for (const auto& [match, expected] : std::vector<std::pair<std::string, bool>>{
             {"value=0000180F-0000-1000-8000-00805f9b34fb", true},
             {"0000180d-0000-1000-8000-00805f9b34fb", true},
             {"value=0000180d", false},
             {"none=", false}}) {
        event_watch request;
        request.matches = {match};
        EXPECT_EQ(event_matches(e, request), expected) << match;
    }
}

// Advertising data as an event carries it: a map of hex texts and a list of UUIDs.
event advert_sample() {
    event e("advert");
    e.map("manufacturer_data", {{"0x004c", "0215aa"}, {"0x0059", ""}});
    e.map("service_data", {});
    e.strings("uuids", {"0000feaa-0000-1000-8000-00805f9b34fb", "0000180d-0000-1000-8000-00805f9b34fb"});
    e.strings("none", {});
    e.wall_us = 1766385000123456;
    return e;
}

TEST(EventRender, MapsAndListsInJsonAndText) {
    g_autoptr(JsonParser) parser = json_parser_new();
    JsonObject* object = parse_object(parser, event_render_json(advert_sample()));
    ASSERT_NE(object, nullptr);
    JsonObject* data = json_object_get_object_member(object, "manufacturer_data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(json_object_get_size(data), 2u);
    EXPECT_STREQ(json_object_get_string_member(data, "0x004c"), "0215aa");
    EXPECT_STREQ(json_object_get_string_member(data, "0x0059"), "");
    EXPECT_EQ(json_object_get_size(json_object_get_object_member(object, "service_data")), 0u);
    JsonArray* uuids = json_object_get_array_member(object, "uuids");
    ASSERT_NE(uuids, nullptr);
    EXPECT_EQ(json_array_get_length(uuids), 2u);
    EXPECT_STREQ(json_array_get_string_element(uuids, 1), "0000180d-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(json_array_get_length(json_object_get_array_member(object, "none")), 0u);
    EXPECT_EQ(event_render_text(advert_sample()).substr(28),
              "advert manufacturer_data={0x004c=0215aa,0x0059=} service_data={} "
              "uuids=0000feaa-0000-1000-8000-00805f9b34fb,0000180d-0000-1000-8000-00805f9b34fb none=-");
}

TEST(EventMatch, MapsMatchOneEntryAndListsOneItem) {
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"manufacturer_data=0x004c=0215AA"}, true},
        {{"manufacturer_data=0215aa"}, true},
        {{"manufacturer_data=0x004c=0215"}, false},
        {{"manufacturer_data=0x004c=0215aa,0x0059="}, true},  // the whole map's text
        {{"service_data=0x004c=0215aa"}, false},
        {{"uuids=0000FEAA-0000-1000-8000-00805f9b34fb"}, true},
        {{"0000180d-0000-1000-8000-00805f9b34fb"}, true},
        {{"uuids=0000180f-0000-1000-8000-00805f9b34fb"}, false},
    };
    for (const auto& [matches, expected] : cases) {
        event_watch request;
        request.matches = matches;
        EXPECT_EQ(event_matches(advert_sample(), request), expected) << matches[0];
    }
}

struct match_case {
    std::vector<std::string> matches;
    bool expected;
};

class EventMatch : public ::testing::TestWithParam<match_case> {};

TEST_P(EventMatch, AllMatchesMustHold) {
    event_watch request;
    request.matches = GetParam().matches;
    EXPECT_EQ(event_matches(sample(), request), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventMatch,
    ::testing::Values(match_case{{}, true},
                      match_case{{"AA:BB:CC:DD:EE:01"}, true},
                      match_case{{"aa:bb:cc:dd:ee:01"}, true},  // case does not matter
                      match_case{{"AA:BB:CC:DD:EE:02"}, false},
                      match_case{{"AA:BB:CC:DD:EE"}, false},  // whole values only
                      match_case{{"address=aa:bb:cc:dd:ee:01"}, true},
                      match_case{{"alias=AA:BB:CC:DD:EE:01"}, false},  // that field only
                      match_case{{"nosuch=1"}, false},
                      match_case{{"-42"}, true},
                      match_case{{"rssi=-42", "connected=true"}, true},
                      match_case{{"AA:BB:CC:DD:EE:01", "connected=false"}, false},
                      match_case{{"0001FE41"}, true},  // bytes as their hexadecimal text
                      match_case{{""}, false},  // an empty match never stands for a null
                      match_case{{"a=b=c"}, false}));

// A UUID asked for in a short form matches the 128-bit form events carry, in any field.
TEST(EventMatchUuid, ShortFormsMatchTheFullUuid) {
    event e("notify");
    e.text("uuid", "00002a37-0000-1000-8000-00805f9b34fb");
    const unsigned char raw[] = {0x2a, 0x38};
    e.bytes("value", raw, sizeof raw);
    for (const auto& [match, expected] : std::vector<std::pair<std::string, bool>>{
             {"uuid=2a37", true}, {"uuid=0x2A37", true}, {"uuid=00002A37", true}, {"2a37", true},
             {"uuid=2a38", false}, {"2a38", true},  // the value's bytes, as before
             {"uuid=00002a37-0000-1000-8000-00805F9B34FB", true}, {"uuid=2a3", false}}) {
        event_watch request;
        request.matches = {match};
        EXPECT_EQ(event_matches(e, request), expected) << match;
    }
}

struct kind_case {
    std::vector<std::string> kinds;
    const char* kind;
    bool expected;
};

class EventKind : public ::testing::TestWithParam<kind_case> {};

TEST_P(EventKind, ChosenKindsOrAll) {
    event_watch request;
    request.kinds = GetParam().kinds;
    EXPECT_EQ(event_kind_wanted(GetParam().kind, request), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventKind,
                         ::testing::Values(kind_case{{}, "spp-data", true},
                                           kind_case{{"spp-data"}, "spp-data", true},
                                           kind_case{{"spp-data"}, "spp-data-x", false},
                                           kind_case{{"connected", "spp-*"}, "spp-connected", true},
                                           kind_case{{"spp-*"}, "spp", false},
                                           kind_case{{"*"}, "read", true},
                                           kind_case{{"notify"}, "notify-state", false}));

TEST(EventHub, WatcherGetsChosenKindsInOrderAndLeavesWhenItCloses) {
    expect_no_watchers();
    event_watch request;
    request.kinds = {"connected"};
    request.json = false;
    const int fd = watch(request);
    ASSERT_TRUE(eventually([] { return event_hub_active(); }));
    for (int i = 0; i < 3; ++i) {
        event_publish(std::move(event("disconnected").number("n", i)));
        event_publish(std::move(event("connected").number("n", i)));
    }
    line_reader reader(fd);
    for (int i = 0; i < 3; ++i) {
        std::string line;
        ASSERT_TRUE(reader.next(line));
        EXPECT_TRUE(line.rfind("event ", 0) == 0) << line;
        EXPECT_NE(line.find(" connected n=" + std::to_string(i)), std::string::npos) << line;
    }
    close(fd);
    EXPECT_TRUE(eventually([] { return event_hub_statistics().watchers == 0; }));
    EXPECT_FALSE(event_hub_active());
}

TEST(EventHub, WaitEndsAtTheFirstMatchWithItsTail) {
    expect_no_watchers();
    event_watch request;
    request.kinds = {"connected"};
    request.matches = {"AA:BB:CC:DD:EE:01"};
    request.once = true;
    request.timeout_s = 10;
    request.matched_tail = "result 0 matched\n";
    request.timeout_tail = "result 124 timed out\n";
    const int fd = watch(request);
    ASSERT_TRUE(eventually([] { return event_hub_active(); }));
    event_publish(std::move(event("connected").text("address", "AA:BB:CC:DD:EE:02")));
    event_publish(std::move(event("disconnected").text("address", "AA:BB:CC:DD:EE:01")));
    event_publish(std::move(event("connected").text("address", "aa:bb:cc:dd:ee:01")));
    event_publish(std::move(event("connected").text("address", "AA:BB:CC:DD:EE:01")));
    line_reader reader(fd);
    std::string line;
    ASSERT_TRUE(reader.next(line));
    EXPECT_NE(line.find("\"address\":\"aa:bb:cc:dd:ee:01\""), std::string::npos) << line;
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "result 0 matched");
    EXPECT_TRUE(reader.closed());
    close(fd);
}

// A current state offered to a wait ends it with that record; one offered after a live event
// ended the wait is dropped, so a wait ends once.
TEST(EventHub, CurrentStateEndsAWaitOnce) {
    for (const bool live_first : {false, true}) {
        expect_no_watchers();
        event_watch request;
        request.kinds = {"connected"};
        request.once = true;
        request.timeout_s = 10;
        request.matched_tail = "result 0 matched\n";
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        uint64_t id = 0;
        ASSERT_TRUE(event_hub_watch(pair[1], std::move(request), nullptr, &id));
        EXPECT_NE(id, 0u);
        if (live_first) event_publish(std::move(event("connected").text("address", "live")));
        event current("connected");
        current.text("address", "now").boolean("current", true);
        event_offer_current(id, std::move(current));
        line_reader reader(pair[0]);
        std::string line;
        ASSERT_TRUE(reader.next(line));
        EXPECT_NE(line.find(live_first ? "\"address\":\"live\"" : "\"address\":\"now\",\"current\":true"),
                  std::string::npos) << line;
        if (!live_first) {
            EXPECT_NE(line.find("\"seq\":0,"), std::string::npos) << line;
        }
        ASSERT_TRUE(reader.next(line));
        EXPECT_EQ(line, "result 0 matched");
        EXPECT_TRUE(reader.closed());
        close(pair[0]);
    }
}

TEST(EventHub, WaitTimesOut) {
    expect_no_watchers();
    event_watch request;
    request.once = true;
    request.kinds = {"connected"};
    request.timeout_s = 0.3;
    request.matched_tail = "result 0 matched\n";
    request.timeout_tail = "result 124 timed out\n";
    const auto started = std::chrono::steady_clock::now();
    const int fd = watch(request);
    line_reader reader(fd);
    std::string line;
    ASSERT_TRUE(reader.next(line));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(line, "result 124 timed out");
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2000ms);
    EXPECT_TRUE(reader.closed());
    close(fd);
}

// 64 watchers, one of which never reads, and a burst of 10 000 events: the 63 others get
// every event in order and the producer is never held up. Then the readers leave and the
// burst goes on: the one that never read is held at its queue's bound, and learns how many
// it lost once it reads.
TEST(EventHub, BurstWithAWatcherThatNeverReads) {
    expect_no_watchers();
    constexpr int watchers = 64;
    constexpr int burst = 10000;
    constexpr int more = 3 * static_cast<int>(EVENT_WATCHER_QUEUE_LINES);
    std::vector<int> fds;
    for (int i = 0; i < watchers; ++i) {
        event_watch request;
        request.kinds = {"burst"};
        fds.push_back(watch(request));
    }
    ASSERT_TRUE(eventually([] { return event_hub_statistics().watchers == watchers; }));
    const uint64_t lost_before = event_hub_statistics().lost;
    const uint64_t dropped_before = event_hub_statistics().dropped;  // other tests may overflow it

    std::vector<std::vector<uint64_t>> seqs(watchers);
    std::vector<std::thread> readers;
    for (int i = 1; i < watchers; ++i) {
        readers.emplace_back([&, i] {
            line_reader reader(fds[i]);
            std::string line;
            while (seqs[i].size() < burst && reader.next(line, 20000ms)) seqs[i].push_back(seq_of(line));
        });
    }
    const std::string payload(100, 'x');
    std::chrono::nanoseconds longest{0};
    auto publish = [&](int n) {
        const auto before = std::chrono::steady_clock::now();
        event_publish(std::move(event("burst").number("n", n).text("pad", payload.c_str())));
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
    };
    const auto started = std::chrono::steady_clock::now();
    for (int n = 0; n < burst; ++n) publish(n);
    const auto publishing = std::chrono::steady_clock::now() - started;
    for (auto& t : readers) t.join();

    for (int i = 1; i < watchers; ++i) {
        ASSERT_EQ(seqs[i].size(), static_cast<size_t>(burst)) << "watcher " << i;
        for (int n = 1; n < burst; ++n) ASSERT_EQ(seqs[i][n], seqs[i][n - 1] + 1) << "watcher " << i;
    }
    // Producers take a short lock and return; nothing waits for a socket.
    EXPECT_LT(publishing, 2s);
    EXPECT_LT(longest, 500ms);
    EXPECT_EQ(event_hub_statistics().lost, lost_before);

    for (int i = 1; i < watchers; ++i) close(fds[i]);
    ASSERT_TRUE(eventually([] { return event_hub_statistics().watchers == 1; }));
    // In steps the writer keeps up with, so that it is the watcher's own queue that overflows,
    // not the hub's inbox.
    auto all_handled = [] {
        const event_hub_stats stats = event_hub_statistics();
        return stats.handled == stats.published;
    };
    for (int n = burst; n < burst + more; ++n) {
        publish(n);
        if (n % 2048 == 0) {
            ASSERT_TRUE(eventually(all_handled));
        }
    }
    ASSERT_TRUE(eventually(all_handled));
    EXPECT_EQ(event_hub_statistics().dropped, dropped_before);

    // The one that never read: what fitted in its socket and its queue, then one notice.
    line_reader slow(fds[0]);
    std::string line;
    size_t got = 0;
    uint64_t lost = 0;
    uint64_t last_seq = 0;
    while (slow.next(line, 2000ms)) {
        if (line.find("\"kind\":\"events-lost\"") != std::string::npos) {
            EXPECT_EQ(lost, 0u) << "one notice for one stretch of losses";
            const std::regex count("\"count\":([0-9]+)");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(line, m, count)) << line;
            lost = std::stoull(m[1]);
            EXPECT_NE(line.find("\"message\":\"events lost: " + std::to_string(lost) + "\""),
                      std::string::npos);
            continue;
        }
        const uint64_t seq = seq_of(line);
        EXPECT_GT(seq, last_seq);
        last_seq = seq;
        ++got;
    }
    EXPECT_GT(lost, 0u);
    EXPECT_GE(got, EVENT_WATCHER_QUEUE_LINES);
    EXPECT_LT(got, EVENT_WATCHER_QUEUE_LINES + 4096);  // the queue, and what the socket held
    EXPECT_EQ(got + lost, static_cast<size_t>(burst + more));
    EXPECT_EQ(event_hub_statistics().lost - lost_before, lost);
    std::printf("burst of %d to %d watchers: published in %.1f ms (longest call %.3f ms); after "
                "%d more, the watcher that never read got %zu and lost %llu\n",
                burst, watchers, std::chrono::duration<double, std::milli>(publishing).count(),
                std::chrono::duration<double, std::milli>(longest).count(), more, got,
                static_cast<unsigned long long>(lost));
    close(fds[0]);
    EXPECT_TRUE(eventually([] { return event_hub_statistics().watchers == 0; }));
}

TEST(EventHub, NothingIsBuiltOrQueuedWithoutWatchers) {
    expect_no_watchers();
    const uint64_t before = event_hub_statistics().published;
    event_publish(std::move(event("connected")));
    EXPECT_EQ(event_hub_statistics().published, before);
}

// Producers ask before they build an event: the kinds of the watchers connected now decide,
// and an event of a kind nobody takes is not published (no sequence number of its own).
TEST(EventHub, OnlyKindsSomeWatcherTakesAreWantedAndPublished) {
    expect_no_watchers();
    EXPECT_FALSE(event_hub_wants("advert"));
    event_watch adverts;
    adverts.kinds = {"advert", "spp-*"};
    const int first = watch(adverts);
    ASSERT_TRUE(eventually([] { return event_hub_active(); }));
    EXPECT_TRUE(event_hub_wants("advert"));
    EXPECT_TRUE(event_hub_wants("spp-data"));
    EXPECT_FALSE(event_hub_wants("device-changed"));
    const uint64_t before = event_hub_statistics().published;
    event_publish(std::move(event("device-changed").text("property", "RSSI")));
    EXPECT_EQ(event_hub_statistics().published, before);
    event_publish(std::move(event("advert").number("rssi", -50)));
    event_publish(std::move(event("advert").number("rssi", -51)));
    EXPECT_EQ(event_hub_statistics().published, before + 2);
    line_reader reader(first);
    std::string one, two;
    ASSERT_TRUE(reader.next(one));
    ASSERT_TRUE(reader.next(two));
    EXPECT_EQ(seq_of(two), seq_of(one) + 1) << one << "\n" << two;

    // A watcher of every kind wants them all; once it leaves, only the first one's kinds are.
    const int every = watch(event_watch{});
    EXPECT_TRUE(event_hub_wants("device-changed"));
    close(every);
    EXPECT_TRUE(eventually([] { return !event_hub_wants("device-changed"); }));
    EXPECT_TRUE(event_hub_wants("advert"));
    close(first);
    expect_no_watchers();
    EXPECT_FALSE(event_hub_wants("advert"));
}

}  // namespace

namespace {

using namespace hub_test;

// Watchers that stop reading at different moments hold different lines, each up to its own
// bound; together they are held to EVENT_TOTAL_LINE_BYTES: past it the one with the longest
// queue is disconnected, the others keep theirs.
TEST(EventHub, StalledWatchersTogetherStayWithinTheTotalBound) {
    expect_no_watchers();
    const uint64_t shed_before = event_hub_statistics().shed;
    const uint64_t dropped_before = event_hub_statistics().dropped;
    const std::string payload(4000, 'y');
    // Enough events to fill one watcher's byte bound, published in steps the writer keeps up with.
    const size_t per_watcher = EVENT_WATCHER_QUEUE_BYTES / payload.size() + 64;
    auto all_handled = [] {
        const event_hub_stats stats = event_hub_statistics();
        return stats.handled == stats.published;
    };
    std::vector<int> fds;
    const size_t stalled = EVENT_TOTAL_LINE_BYTES / EVENT_WATCHER_QUEUE_BYTES + 2;
    size_t peak = 0;
    for (size_t i = 0; i < stalled; ++i) {
        event_watch request;
        request.kinds = {"big"};
        fds.push_back(watch(request));
        ASSERT_TRUE(eventually([&] { return event_hub_statistics().watchers == fds.size() - (event_hub_statistics().shed - shed_before); }));
        for (size_t n = 0; n < per_watcher; ++n) {
            event_publish(std::move(event("big").number("n", static_cast<int64_t>(n)).text("pad", payload.c_str())));
            if (n % 256 == 255) {
                ASSERT_TRUE(eventually(all_handled));
            }
        }
        ASSERT_TRUE(eventually(all_handled));
        peak = std::max(peak, event_hub_statistics().line_bytes);
    }
    const event_hub_stats stats = event_hub_statistics();
    EXPECT_EQ(stats.dropped, dropped_before);
    EXPECT_GE(stats.shed - shed_before, 1u);
    // Within the bound, give or take the one line that went past it.
    EXPECT_LE(peak, EVENT_TOTAL_LINE_BYTES + payload.size() + 256);
    // Without the bound they would hold one queue's bytes each.
    EXPECT_GT(stalled * EVENT_WATCHER_QUEUE_BYTES, EVENT_TOTAL_LINE_BYTES + EVENT_WATCHER_QUEUE_BYTES);
    // The first to stall had the longest queue when the bound was passed: it was disconnected,
    // and reads what its socket still held, then the end.
    line_reader first(fds[0]);
    EXPECT_TRUE(first.closed(10000ms));
    // The last one to stall kept its queue: once it reads, every line of it, in order.
    line_reader last(fds.back());
    std::string line;
    size_t kept = 0;
    uint64_t last_seq = 0;
    while (last.next(line, 2000ms)) {
        if (line.find("\"kind\":\"big\"") == std::string::npos) continue;
        EXPECT_GT(seq_of(line), last_seq);
        last_seq = seq_of(line);
        ++kept;
    }
    EXPECT_GE(kept, EVENT_WATCHER_QUEUE_BYTES / (payload.size() + 200));
    std::printf("%zu watchers stalled one after another (%zu events of %zu bytes each): lines held "
                "at most %zu kB (bound %zu kB), %llu disconnected\n",
                stalled, per_watcher, payload.size(), peak / 1024, EVENT_TOTAL_LINE_BYTES / 1024,
                static_cast<unsigned long long>(stats.shed - shed_before));
    for (int fd : fds) close(fd);
    EXPECT_TRUE(eventually([] { return event_hub_statistics().watchers == 0; }));
    EXPECT_TRUE(eventually([] { return event_hub_statistics().line_bytes == 0; }));
}

// The JSON line byte for byte, as watchers have always read it: the members in order, json-glib's
// spacing and escapes, text that is not UTF-8 repaired, a map inside.
TEST(EventRender, JsonTextIsStable) {
    event e = sample();
    e.text("bad", "a\xff" "b").map("data", {{"0x004c", "02\x01"}, {"n\xc3\xa9", ""}}).strings("list", {"x", "y"});
    EXPECT_EQ(event_render_json(e),
              "{\"kind\":\"device-changed\",\"time\":\"2025-12-22T06:30:00.123456Z\",\"seq\":7,"
              "\"address\":\"AA:BB:CC:DD:EE:01\",\"alias\":\"my phone \\\"x\\\"\",\"missing\":null,"
              "\"rssi\":-42,\"connected\":true,\"value\":\"0001fe41\",\"bad\":\"a\xEF\xBF\xBD" "b\","
              "\"data\":{\"0x004c\":\"02\\u0001\",\"n\xC3\xA9\":\"\"},\"list\":[\"x\",\"y\"]}");
    // A field named twice keeps its first place and takes the last value, as in json-glib's objects.
    event twice("read");
    twice.text("uuid", "a").number("n", 1).text("uuid", "b");
    twice.wall_us = 1766385000000001;
    EXPECT_EQ(event_render_json(twice),
              "{\"kind\":\"read\",\"time\":\"2025-12-22T06:30:00.000001Z\",\"seq\":0,\"uuid\":\"b\",\"n\":1}");
}

}  // namespace
