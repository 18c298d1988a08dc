// The bridge's pure parts: the configuration file's checks, the request's checks and its
// request line, the ordered queues of requests and the bounded event buffer.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "mqtt/bridge_config.h"
#include "mqtt/event_buffer.h"
#include "mqtt/mqtt_request.h"
#include "mqtt/ordered_jobs.h"

namespace {

// Returns the list of errors in place of the parser's own result. The text is passed in directly,
// and the file name serves as the start of each message.
std::vector<std::string> parse_errors(const std::string& text, bridge_config* config) {
    std::vector<std::string> errors;
    bridge_config_parse(text, "bridge.conf", config, &errors);
    return errors;
}

TEST(BridgeConfig, EveryFaultIsListedWithItsLine) {
    bridge_config config;
    const auto errors = parse_errors(
        "# a comment\n"
        "broker = mqtt.example.net:99999\n"
        "colour = blue\n"
        "qos = 3\n"
        "just words\n"
        "board = a/b\n"
        "prefix = site//halyard\n"
        "keepalive = 10\n"
        "keepalive = 20\n"
        "tls = maybe\n"
        "events = connected,,no+such\n",
        &config);
    const std::vector<std::string> expected = {
        "bridge.conf:2: broker: the port must be from 1 to 65535",
        "bridge.conf:3: unknown key 'colour'",
        "bridge.conf:4: qos: must be a whole number from 0 to 2",
        "bridge.conf:5: expected 'key = value'",
        "bridge.conf:6: board: must be one topic level: not empty, without '/', '+', '#'",
        "bridge.conf:7: prefix: must be topic levels: none empty, without '+', '#'",
        "bridge.conf:9: 'keepalive' given twice",
        "bridge.conf:10: tls: must be yes or no",
        "bridge.conf:11: events: 'no+such' is not an event kind or a pattern such as spp-*",
    };
    EXPECT_EQ(errors, expected);
}

TEST(BridgeConfig, ValuesAreTaken) {
    bridge_config config;
    // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
    // not stored with the host. The events list may be split by spaces as well as commas.
    const auto errors = parse_errors(
        "broker = [::1]:8884\nboard = bench-7\nprefix = site/halyard\nqos = 0\n"
        "events = connected notify,spp-*\nqueue-limit = 50\nusername = board7\n",
        &config);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(config.broker_host, "::1");
    EXPECT_EQ(config.broker_port, 8884);
    EXPECT_EQ(config.board, "bench-7");
    EXPECT_EQ(config.prefix, "site/halyard");
    EXPECT_EQ(config.qos, 0);
    EXPECT_EQ(config.events, (std::vector<std::string>{"connected", "notify", "spp-*"}));
    EXPECT_EQ(config.queue_limit, 50u);
}

// Fills in the settings by hand and runs the second step alone, which looks at settings that
// depend on one another rather than at single lines.
TEST(BridgeConfig, SettingsThatGoTogether) {
    bridge_config config;
    config.board = "b";
    config.username.clear();
    config.password_file = "/etc/hostname";
    config.tls_cert_file = "/etc/hostname";
    std::vector<std::string> errors;
    // The config is passed by pointer because the check also completes it: TLS, the port and the
    // client id are derived here, the last from the board's name. They are set even though errors
    // are reported.
    bridge_config_check(&config, &errors);
    EXPECT_EQ(errors, (std::vector<std::string>{"tls-cert-file and tls-key-file go together",
                                                "password-file needs a username"}));
    // A certificate means TLS, and TLS its own default port.
    EXPECT_TRUE(config.tls);
    EXPECT_EQ(config.broker_port, 8883);
    EXPECT_EQ(config.client_id, "halyard-mqtt-b");
}

// Passes the length along with the pointer, so a zero byte inside the text reaches the parser
// instead of ending it.
bool parse(const std::string& json, mqtt_request* request, std::string* fault) {
    return mqtt_request_parse(json.data(), json.size(), request, fault);
}

TEST(MqttRequest, AFullRequestBecomesItsRequestLine) {
    mqtt_request request;
    std::string fault;
    // The id and the queue stay in the request and are not part of the line, while v=1 and
    // format=json are added to it. Spaces separate the fields, so the one inside an argument is
    // written as %20. The number 5 becomes plain text like the other arguments.
    ASSERT_TRUE(parse(R"({"id":"w1","cmd":"ble-write","args":["2a37","two words",5],)"
                      R"("device":"AA:BB:CC:DD:EE:01","timeout":3,"queue":"scale"})",
                      &request, &fault))
        << fault;
    EXPECT_EQ(request.id_text, "w1");
    EXPECT_EQ(request.queue, "scale");
    EXPECT_EQ(mqtt_request_line(request),
              "v=1 cmd=ble-write format=json timeout=3 device=AA:BB:CC:DD:EE:01 arg=2a37 arg=two%20words arg=5\n");
}

TEST(MqttRequest, RefusalsKeepTheIdWhenItCanBeRead) {
    // id_read tells whether the id must be available after the refusal, and fault is a piece of
    // the expected message. A request with a good id and a fault elsewhere keeps its id, so the
    // refusal can be matched to it.
    const struct {
        const char* json;
        bool id_read;
        const char* fault;
    } cases[] = {
        {"{", false, "not JSON"},
        {"\"show\"", false, "a request is a JSON object"},
        {R"({"cmd":"show"})", false, "no readable id"},
        {R"({"id":"a+b","cmd":"show"})", false, "no readable id"},
        {R"({"id":1.5,"cmd":"show"})", false, "no readable id"},
        {R"({"id":"a","cmd":"show","extra":1})", true, "unknown member: extra"},
        {R"({"id":"a","cmd":""})", true, "cmd must be a command word"},
        {R"({"id":"a","cmd":"wait"})", true, "events are published on event/KIND"},
        {R"({"id":"a","cmd":"show","timeout":-1})", true, "timeout must be"},
        {R"({"id":"a","cmd":"show","args":[true]})", true, "args must be"},
    };
    for (const auto& c : cases) {
        // New for each row, so an id read from an earlier row cannot pass for one read here.
        mqtt_request request;
        std::string fault;
        EXPECT_FALSE(parse(c.json, &request, &fault)) << c.json;
        EXPECT_EQ(request.id.node != nullptr, c.id_read) << c.json;
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.json << ": " << fault;
    }
}

TEST(MqttRequest, ANulCharacterIsRefusedNotCutShort) {
    // json-glib would give "ab" for "ab\u0000cd": the write would send other bytes than asked.
    for (const std::string& json : {std::string(R"({"id":"n","cmd":"ble-write","args":["2a37","ab\u0000cd"]})"),
                                   std::string(R"({"id":"n","cmd":"ble-write","args":["2a37","ab\U0000cd"]})"),
                                   std::string("{\"id\":\"n\",\"cmd\":\"show\"}\0", 24)}) {
        mqtt_request request;
        std::string fault;
        EXPECT_FALSE(parse(json, &request, &fault)) << json;
        EXPECT_EQ(fault, "a request cannot hold a NUL character (bytes go as hex: 0x...)");
    }
}

TEST(MqttRequest, TheDaemonsRecordsArePassedThrough) {
    api_reply reply;
    // The records are JSON text already and go into the reply as they are, so a member the bridge
    // does not know, such as new_field, is kept.
    reply.data = {R"({"kind":"device","address":"AA:BB:CC:DD:EE:01","new_field":[1,2]})"};
    reply.result = R"({"kind":"result","status":0,"result":"success","code":0,"cmd":"list-devices"})";
    reply.status = 0;
    // The test owns this node. It is used for two replies and released once at the end, so
    // mqtt_reply_json must not take it over.
    JsonNode* id = json_node_init_string(json_node_alloc(), "r1");
    EXPECT_EQ(mqtt_reply_json(id, reply, "list-devices"),
              R"({"id":"r1","records":[{"kind":"device","address":"AA:BB:CC:DD:EE:01","new_field":[1,2]}],)"
              R"("result":{"kind":"result","status":0,"result":"success","code":0,"cmd":"list-devices"}})");
    // No result from the daemon: the bridge says why, in the result's own form.
    api_reply unreachable;
    // With no result text, one is built from the status, the failure and the command. It has no
    // code member, unlike the daemon's own.
    unreachable.status = 255;
    unreachable.failure = "cannot reach halyard";
    EXPECT_EQ(mqtt_reply_json(id, unreachable, "show"),
              R"({"id":"r1","records":[],"result":{"kind":"result","status":255,"result":"cannot reach halyard","cmd":"show"}})");
    json_node_unref(id);
}

// All the jobs are queued before a worker starts, so the order within each queue is settled
// beforehand. The jobs refer to local variables, which is why the workers are joined before the
// test ends.
TEST(OrderedJobs, AQueueRunsInOrderWhileOthersRunBeside) {
    ordered_jobs jobs(100);
    // Guards done, which the workers write while the test polls it.
    std::mutex mutex;
    std::vector<std::string> done;
    // Atomic because this thread sets it while a worker is spinning on it.
    std::atomic<bool> release{false};
    auto record = [&](std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(std::move(what));
    };
    // a1 blocks; a2 and a3 must wait for it, b1 and the unqueued one must not.
    jobs.push("a", [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        record("a1");
    });
    jobs.push("a", [&] { record("a2"); });
    jobs.push("b", [&] { record("b1"); });
    jobs.push("", [&] { record("free"); });
    jobs.push("a", [&] { record("a3"); });
    std::vector<std::thread> workers;
    // One worker is held by a1, which leaves two for the other jobs. With a single worker a1 would
    // block everything and the test could not tell the queues apart.
    for (int i = 0; i < 3; ++i) workers.emplace_back([&] { jobs.serve(); });
    // Polls for about two seconds at most, 1000 times 2 ms, and goes on as soon as two jobs are
    // done, so a quick machine does not wait.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (done.size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Compared as sets because b1 and the free job may finish in either order; a2 or a3
        // running early would show up here. The check is not fatal: returning now would destroy
        // threads that are not joined, which ends the program.
        EXPECT_EQ(std::set<std::string>(done.begin(), done.end()), (std::set<std::string>{"b1", "free"}));
    }
    // Lets a1 finish. Until then its worker cannot leave the job and join would wait for ever.
    release = true;
    while (jobs.waiting() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The workers sit in serve(), so it has to be told to end before they can be joined.
    jobs.stop();
    for (auto& worker : workers) worker.join();
    // The workers are gone, so done can be read without the lock.
    std::vector<std::string> queue_a;
    for (const auto& name : done)
        if (name[0] == 'a') queue_a.push_back(name);
    EXPECT_EQ(queue_a, (std::vector<std::string>{"a1", "a2", "a3"}));
}

// No worker serves these jobs, so they stay waiting. The third goes over the limit of two, and
// push refuses it by returning false at once instead of blocking.
TEST(OrderedJobs, ALimitOfWaitingRequests) {
    ordered_jobs jobs(2);
    EXPECT_TRUE(jobs.push("", [] {}));
    EXPECT_TRUE(jobs.push("", [] {}));
    EXPECT_FALSE(jobs.push("", [] {}));
}

TEST(EventBuffer, DropsBeyondTheLimitAndCountsEachGapInPlace) {
    // The byte limit of 1 MiB is far out of reach here, so the count of three decides.
    event_buffer buffer(3, 1 << 20);
    // 1, 2 and 3 are held; 4 and 5 are dropped and make a gap of two. Taking 1 frees a place, so 6
    // goes in behind the mark for that gap. The buffer is then full again and 7 is dropped, a new
    // gap of one. That makes three lost in all, and a mark takes none of the three places.
    for (int i = 1; i <= 5; ++i) buffer.push("e", std::to_string(i));
    EXPECT_EQ(buffer.pop().payload, "1");
    buffer.push("e", "6");
    buffer.push("e", "7");
    std::vector<std::string> order;
    while (!buffer.empty()) {
        const buffered_event next = buffer.pop();
        // A nonzero lost makes the entry a mark for a gap, to be read in place of a payload.
        order.push_back(next.lost ? "lost:" + std::to_string(next.lost) : next.payload);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"2", "3", "lost:2", "6", "lost:1"}));
    EXPECT_EQ(buffer.dropped_total(), 3u);
}

// Two payloads of six bytes make at least twelve, over the limit of ten, so the second is dropped
// although the count would allow a hundred. The event already held is not pushed out to make room.
TEST(EventBuffer, BytesBoundToo) {
    event_buffer buffer(100, 10);
    buffer.push("e", "123456");
    buffer.push("e", "123456");
    EXPECT_EQ(buffer.held(), 1u);
    EXPECT_EQ(buffer.dropped_total(), 1u);
}

}  // namespace
