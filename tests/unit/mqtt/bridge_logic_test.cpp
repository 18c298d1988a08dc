// The bridge's pure parts: the configuration file's checks, the request's checks and its
// request line, the ordered queues of requests and the bounded event buffer.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "mqtt/bridge_config.h"
#include "mqtt/daemon_watch.h"
#include "mqtt/event_buffer.h"
#include "mqtt/mqtt_request.h"
#include "mqtt/ordered_jobs.h"
#include "mqtt/reconnect_backoff.h"
#include "mqtt/state_mirror.h"

namespace {

// Tests the bridge's parts as plain functions and objects, with no broker and no daemon behind
// them. Configuration text goes through parse_errors, which collects a list of faults, while a
// request goes through parse, which gives one fault. The request tests follow a JSON payload into
// an mqtt_request and from there to its request line, its waiting time or the JSON of a refusal.
// The remaining tests cover the retry pauses, the choice of devices and events to publish, the job
// queues, which run on real threads, and the event buffer.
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

// The brackets separate an IPv6 address from its port and are not part of the stored host. Event
// kinds may be split by spaces as well as commas.
TEST(BridgeConfig, ValuesAreTaken) {
    bridge_config config;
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

// Sets the fields directly and calls only the check that looks at settings together. It finds two
// faults and still fills in the derived values that are tested below.
TEST(BridgeConfig, SettingsThatGoTogether) {
    bridge_config config;
    config.board = "b";
    config.username.clear();
    config.password_file = "/etc/hostname";
    config.tls_cert_file = "/etc/hostname";
    std::vector<std::string> errors;
    bridge_config_check(&config, &errors);
    EXPECT_EQ(errors, (std::vector<std::string>{"tls-cert-file and tls-key-file go together",
                                                "password-file needs a username"}));
    // A certificate means TLS, and TLS its own default port.
    EXPECT_TRUE(config.tls);
    // No port was set, so 8883, the usual port for MQTT over TLS, takes the place of the default.
    EXPECT_EQ(config.broker_port, 8883);
    // Built from the board name, here "b", because no client id was given.
    EXPECT_EQ(config.client_id, "halyard-mqtt-b");
}

TEST(BridgeConfig, TopicsAndNamesThatAreNotUtf8AreConfigurationFaults) {
    // libmosquitto refuses them later with an error that is no configuration fault.
    bridge_config config;
    // The literals are split because a hex escape takes in as many hex digits as follow: "\xff1"
    // would be read as one escape, and the "e" of "ected" is a hex digit too. The bytes are
    // invalid in different ways: 0xff and 0xfe do not occur in UTF-8, 0xc3 lacks its continuation
    // byte, and 0xc0 0xaf is an overlong form of "/".
    const auto errors = parse_errors("board = b\xff" "1\nprefix = site/\xc3\x28\nclient-id = id\xfe\n"
                                     "username = u\xc0\xaf\nevents = conn\xff" "ected\n",
                                     &config);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "bridge.conf:1: board: must be valid UTF-8",
                          "bridge.conf:2: prefix: must be valid UTF-8",
                          "bridge.conf:3: client-id: must be valid UTF-8",
                          "bridge.conf:4: username: must be valid UTF-8",
                          "bridge.conf:5: events: 'conn\xff" "ected' is not an event kind or a pattern such as spp-*",
                      }));
    // Well-formed sequences of two bytes pass, so the check is for valid UTF-8 and not for ASCII.
    // The same config object is used again.
    EXPECT_TRUE(parse_errors("board = k\xc3\xbc" "che\nprefix = s\xc3\xa9/lab\n", &config).empty());
    EXPECT_EQ(config.board, "k\xc3\xbc" "che");
}

TEST(ReconnectBackoff, TheBrokersPausesDoubleWithinTheirSpreadAndStopAt30Seconds) {
    // 0.5 s, doubling to 30 s, ±20 %.
    for (const double draw : {0.0, 0.5, 1.0}) {
        reconnect_backoff backoff = reconnect_backoff::for_broker();
        std::vector<long long> pauses;
        for (int i = 0; i < 12; ++i) pauses.push_back(backoff.next(draw));
        const long long factor_percent = 80 + static_cast<long long>(draw * 40);
        // The nominal pauses run 500, 1000, 2000 and so on to 16000 ms; at draw 0.0 they are 400
        // to 12800, at draw 1.0 they are 600 to 19200.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(pauses[i], (500LL << i) * factor_percent / 100) << i << " " << draw;
        // 32 s nominal is past the ceiling: every later pause is at most 30 s, and at the
        // shortest draw still 24 s.
        for (int i = 6; i < 12; ++i) EXPECT_EQ(pauses[i], std::min(30000LL, 30000 * factor_percent / 100)) << i;
    }
    // Drawn at random: the first pause after a loss is always within 0.4 to 0.6 s.
    for (int round = 0; round < 200; ++round) {
        reconnect_backoff backoff = reconnect_backoff::for_broker();
        // Without an argument next() makes its own draw, so only the bounds can be tested, over
        // many rounds.
        const long long first = backoff.next();
        EXPECT_GE(first, 400);
        EXPECT_LE(first, 600);
        for (int i = 0; i < 20; ++i) EXPECT_LE(backoff.next(), 30000);
    }
}

// The daemon's pauses double from 200 ms and stop at 5000, where the next doubling would give
// 6400.
TEST(ReconnectBackoff, AConnectionThatWorkedStartsTheNextLossAtTheFirstPause) {
    reconnect_backoff daemon_retry = reconnect_backoff::for_daemon();
    std::vector<long long> pauses;
    for (int i = 0; i < 7; ++i) pauses.push_back(daemon_retry.next(0.5));
    EXPECT_EQ(pauses, (std::vector<long long>{200, 400, 800, 1600, 3200, 5000, 5000}));
    daemon_retry.reset();
    // A draw of 0.9 under the broker's spread would give 232, so the plain 200 shows that the
    // daemon's pauses have no spread.
    EXPECT_EQ(daemon_retry.next(0.9), 200);
    // The count starts again at the reset: the seven failures before it are gone and this one is
    // the first.
    EXPECT_EQ(daemon_retry.failures(), 1);
}

// First the limits of the three settings, then a table that pairs settings with a device record
// and says whether the device is mirrored.
TEST(StateMirror, WhichDevicesTheMirrorTakes) {
    std::vector<std::string> errors;
    bridge_config config;
    bridge_config_parse("mirror = sometimes\nmirror-min-rssi = -128\nmirror-interval = -1\n", "b.conf", &config, &errors);
    EXPECT_EQ(errors, (std::vector<std::string>{"b.conf:1: mirror: must be all, paired, kept or none",
                                                "b.conf:2: mirror-min-rssi: must be a whole number of dBm from -127 to 20",
                                                "b.conf:3: mirror-interval: must be a whole number from 0 to 3600"}));
    // A refused value leaves its field at the default, so neither -128 nor -1 shows up in the
    // config.
    EXPECT_FALSE(config.mirror_min_rssi_set);
    EXPECT_EQ(config.mirror_interval_s, 5);
    // Left open after the comma on purpose; the fields of a row complete the object and close it.
    const char* base = R"({"kind":"device","address":"AA:BB:CC:DD:EE:01",)";
    // The minimum includes its own value: -70 passes and -71 does not. With a minimum set, a
    // device without an RSSI is left out even if it is paired and kept, unless it is connected.
    // Both settings must agree, so a kept device at 4 fails a minimum of 5.
    const struct {
        const char* settings;
        const char* fields;
        bool taken;
    } cases[] = {
        {"", R"("paired":false,"kept":false,"connected":false,"rssi":null})", true},
        {"mirror = none\n", R"("paired":true,"kept":true,"connected":true,"rssi":-40})", false},
        {"mirror = paired\n", R"("paired":false,"kept":true,"connected":true,"rssi":-40})", false},
        {"mirror = paired\n", R"("paired":true,"kept":false,"connected":false,"rssi":null})", true},
        {"mirror = kept\n", R"("paired":true,"kept":false,"connected":true,"rssi":-40})", false},
        {"mirror = kept\n", R"("paired":false,"kept":true,"connected":false,"rssi":null})", true},
        {"mirror-min-rssi = -70\n", R"("paired":false,"kept":false,"connected":false,"rssi":-70})", true},
        {"mirror-min-rssi = -70\n", R"("paired":false,"kept":false,"connected":false,"rssi":-71})", false},
        {"mirror-min-rssi = -70\n", R"("paired":true,"kept":true,"connected":false,"rssi":null})", false},
        // A connected device is spared the minimum: BlueZ often has no RSSI for one.
        {"mirror-min-rssi = -70\n", R"("paired":false,"kept":false,"connected":true,"rssi":null})", true},
        {"mirror = kept\nmirror-min-rssi = 5\n", R"("paired":false,"kept":true,"connected":false,"rssi":4})", false},
    };
    for (const auto& c : cases) {
        // A fresh config for each row, or the settings of one row would carry over into the next.
        bridge_config settings;
        std::vector<std::string> faults;
        bridge_config_parse(c.settings, "b.conf", &settings, &faults);
        ASSERT_TRUE(faults.empty()) << c.settings;
        mirror_device device;
        ASSERT_TRUE(mirror_device_read(std::string(base) + c.fields, &device));
        EXPECT_EQ(device.address, "AA:BB:CC:DD:EE:01");
        EXPECT_EQ(mirror_takes(settings, device), c.taken) << c.settings << c.fields;
    }
}

// The list of kinds works as a filter, and "events-lost" passes it without being listed. The
// pattern "spp-*" matches by its beginning, so it takes "spp-data" but not "connected".
TEST(DaemonWatch, EventsLostIsPublishedWhateverKindsAreConfigured) {
    bridge_config config;
    config.events = {"notify"};
    EXPECT_TRUE(daemon_watch::wanted(config, "events-lost"));
    EXPECT_TRUE(daemon_watch::wanted(config, "notify"));
    EXPECT_FALSE(daemon_watch::wanted(config, "device-changed"));
    config.events = {"spp-*"};
    EXPECT_TRUE(daemon_watch::wanted(config, "events-lost"));
    EXPECT_TRUE(daemon_watch::wanted(config, "spp-data"));
    EXPECT_FALSE(daemon_watch::wanted(config, "connected"));
}

// Passes the size along with the data, so a NUL byte inside the payload reaches the parser instead
// of ending the text.
bool parse(const std::string& json, mqtt_request* request, std::string* fault) {
    return mqtt_request_parse(json.data(), json.size(), request, fault);
}

// The line has its own order: the device comes before the arguments although the JSON names it
// after them. Spaces separate the fields, so the one inside "two words" is sent as %20, and the
// number 5 becomes plain text. The id and the queue stay with the bridge and are not in the line.
TEST(MqttRequest, AFullRequestBecomesItsRequestLine) {
    mqtt_request request;
    std::string fault;
    ASSERT_TRUE(parse(R"({"id":"w1","cmd":"ble-write","args":["2a37","two words",5],)"
                      R"("device":"AA:BB:CC:DD:EE:01","timeout":3,"queue":"scale"})",
                      &request, &fault))
        << fault;
    EXPECT_EQ(request.id_text, "w1");
    EXPECT_EQ(request.queue, "scale");
    EXPECT_EQ(mqtt_request_line(request),
              "v=1 cmd=ble-write format=json timeout=3 device=AA:BB:CC:DD:EE:01 arg=2a37 arg=two%20words arg=5\n");
}

// A refusal can be matched to its request only by the id, so each row says whether the id was read
// as well as what the fault is. An id with "+" or a fraction does not count as readable.
TEST(MqttRequest, RefusalsKeepTheIdWhenItCanBeRead) {
    const struct {
        std::string json;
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
        // The longest id is 128 bytes.
        {R"({"id":")" + std::string(129, 'i') + R"(","cmd":""})", false, "no readable id"},
        {R"({"id":")" + std::string(128, 'i') + R"(","cmd":""})", true, "cmd must be a command word"},
    };
    for (const auto& c : cases) {
        mqtt_request request;
        std::string fault;
        EXPECT_FALSE(parse(c.json, &request, &fault)) << c.json;
        // A null node is the sign of an id that could not be read. The rows with 128 and 129 bytes
        // show the edge: the longer one fails on its id, the shorter one gets as far as the check
        // of cmd.
        EXPECT_EQ(request.id.node != nullptr, c.id_read) << c.json;
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.json << ": " << fault;
    }
}

// The refusal goes out in the shape of a normal reply, with no records and the fault in both
// "result" and "message".
TEST(MqttRequest, EveryRefusalHasTheDaemonsShapeWithCmdAndMessage) {
    const struct {
        std::string json;
        const char* reply;
    } cases[] = {
        {R"({"id":"a","cmd":"show","colour":"red"})",
         R"({"id":"a","records":[],"result":{"kind":"result","status":64,"result":"unknown member: colour","cmd":"show",)"
         R"("message":"unknown member: colour"}})"},
        {R"({"colour":"red","cmd":"power","id":7,"timeout":0})",
         R"({"id":7,"records":[],"result":{"kind":"result","status":64,"result":"unknown member: colour","cmd":"power",)"
         R"("message":"unknown member: colour"}})"},
        {R"({"id":"b/c","cmd":"show"})",
         R"({"id":null,"records":[],"result":{"kind":"result","status":64,"result":"no readable id: a string (one topic level, )"
         R"(at most 128 bytes, no '/', '+' or '#') or an integer","cmd":"show","message":"no readable id: a string (one )"
         R"(topic level, at most 128 bytes, no '/', '+' or '#') or an integer"}})"},
        {"[]", R"({"id":null,"records":[],"result":{"kind":"result","status":64,"result":"a request is a JSON object",)"
               R"("message":"a request is a JSON object"}})"},
    };
    for (const auto& c : cases) {
        mqtt_request request;
        std::string fault;
        EXPECT_FALSE(parse(c.json, &request, &fault));
        // Uses the id and cmd that parse() left in the request although it returned false. In the
        // second row the id comes after the unknown member and is still found, and 7 stays a
        // number. An unreadable id gives null, and without a cmd the member is left out.
        EXPECT_EQ(mqtt_refusal_json(request.id.node, request.cmd, fault), c.reply) << c.json;
    }
}

// A missing time-out is left out of the line and not filled in by the bridge, which still needs a
// limit for its own waiting.
TEST(MqttRequest, WithoutATimeoutTheDaemonsDefaultAndSkiffsWait) {
    mqtt_request request;
    std::string fault;
    ASSERT_TRUE(parse(R"({"id":"p","cmd":"pair","args":["AA:BB:CC:DD:EE:01"]})", &request, &fault));
    // The daemon lengthens pair's own default only for a request without a time-out.
    EXPECT_EQ(mqtt_request_line(request), "v=1 cmd=pair format=json arg=AA:BB:CC:DD:EE:01\n");
    // pair gets a longer wait than show, which has 30 seconds below; the command decides when no
    // time-out is given.
    EXPECT_EQ(mqtt_request_wait_s(request), 170);
    mqtt_request show;
    ASSERT_TRUE(parse(R"({"id":"s","cmd":"show"})", &show, &fault));
    EXPECT_EQ(mqtt_request_wait_s(show), 30);
    mqtt_request given;
    ASSERT_TRUE(parse(R"({"id":"g","cmd":"pair","args":["AA:BB:CC:DD:EE:01"],"timeout":40})", &given, &fault));
    EXPECT_EQ(mqtt_request_line(given), "v=1 cmd=pair format=json timeout=40 arg=AA:BB:CC:DD:EE:01\n");
    // A time-out in the request goes into the line and is also the wait, in place of pair's 170.
    EXPECT_EQ(mqtt_request_wait_s(given), 40);
}

// The limit counts bytes, not characters: 63 + 2 + 63 makes 128 bytes although the text has 127
// characters. One more "x" makes 129 and is refused.
TEST(MqttRequest, AnIdOfExactly128BytesIsAccepted) {
    mqtt_request request;
    std::string fault;
    const std::string id(128, '7');
    ASSERT_TRUE(parse(R"({"id":")" + id + R"(","cmd":"show"})", &request, &fault)) << fault;
    EXPECT_EQ(request.id_text, id);
    const std::string multibyte = std::string(63, 'a') + "\xc3\xa9" + std::string(63, 'b');  // 128 bytes, 127 characters
    ASSERT_TRUE(parse(R"({"id":")" + multibyte + R"(","cmd":"show"})", &request, &fault)) << fault;
    EXPECT_FALSE(parse(R"({"id":")" + multibyte + R"(x","cmd":"show"})", &request, &fault));
}

TEST(MqttRequest, AnOversizedRequestIsRefusedWithItsIdWhenThePacketLimitAllows) {
    // The filler alone reaches the limit, so the JSON around it takes the request over.
    const std::string filler(MQTT_REQUEST_MAX, 'x');
    mqtt_request request;
    std::string fault;
    EXPECT_FALSE(parse(R"({"cmd":"show","args":[")" + filler + R"("],"id":"big"})", &request, &fault));
    EXPECT_EQ(fault, "request longer than 65536 bytes");
    // The id stands behind the long argument, so the whole payload was parsed to find it before
    // the refusal.
    EXPECT_EQ(request.id_text, "big");
    // Beyond the packet limit the broker was given, nothing is parsed.
    mqtt_request beyond;
    // Here the id comes first and is still not read, because the size is checked before any
    // parsing.
    EXPECT_FALSE(parse(R"({"id":"huge","args":[")" + std::string(MQTT_PACKET_MAX, 'x') + R"("]})", &beyond, &fault));
    EXPECT_EQ(beyond.id.node, nullptr);
    EXPECT_EQ(fault, "request longer than 65536 bytes");
}

// The prefix ends in a slash, which keeps "halyard/b10" out of the tree of "halyard/b1". The bare
// "halyard/b1" is refused as well, though it lacks that slash. Under "reply/" at least one more
// level has to follow, so "reply/" alone does not pass.
TEST(MqttRequest, ResponseTopicsInTheBoardsTreeOnlyUnderReply) {
    const struct {
        const char* topic;
        bool allowed;
    } cases[] = {
        {"inbox/me", true},
        {"halyard/b1/reply/mine", true},
        {"halyard/b1/reply/a/b", true},
        {"halyard/b2/status", true},  // another board's tree: the broker's ACL decides
        {"halyard/b10/status", true},
        {"halyard/b1", false},
        {"halyard/b1/", false},
        {"halyard/b1/status", false},
        {"halyard/b1/status/daemon", false},
        {"halyard/b1/event/connected", false},
        {"halyard/b1/state/devices/AA:BB:CC:DD:EE:01", false},
        {"halyard/b1/cmd", false},
        {"halyard/b1/error", false},
        {"halyard/b1/reply", false},
        {"halyard/b1/reply/", false},
        {"halyard/b1/replyx/a", false},
        {"halyard/b1//status", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mqtt_response_topic_allowed(c.topic, "halyard/b1/"), c.allowed) << c.topic;
}

TEST(MqttRequest, WhatJsonGlibAloneWouldChangeIsRefusedWithoutAnId) {
    // json-glib alone gives "ab" for "ab\u0000cd" (the write would send other bytes than asked),
    // runs "show" for the repeated cmd and answers the wrapped id on reply/30.
    const struct {
        std::string json;
        const char* fault;
    } cases[] = {
        {R"({"id":"n","cmd":"ble-write","args":["2a37","ab\u0000cd"]})",
         R"(not JSON: args[1]: a NUL character (\u0000) in a string (value "ab\u0000cd"))"},
        {R"({"id":"n","cmd":"ble-write","args":["2a37","ab\U0000cd"]})",
         R"(not JSON: 1:47: an escape JSON does not have (\", \\, \/, \b, \f, \n, \r, \t, \uXXXX))"},
        {std::string("{\"id\":\"n\",\"cmd\":\"show\"}\0", 24), "not JSON: 1:24: a NUL byte"},
        {R"({"id":"r","cmd":"power","args":["off"],"cmd":"show"})", "not JSON: cmd: a key given twice in one object"},
        {R"({"id":-18446744073709551586,"cmd":"show"})",
         "not JSON: id: a whole number out of range (-9223372036854775808 to 9223372036854775807) "
         "(value \"-18446744073709551586\")"},
        {R"({"id":"t","cmd":"show"} {"id":"u","cmd":"power"})", "not JSON: 1:25: more text after the end of the document"},
        {R"({"id":"c","cmd":"show" /* x */})", "not JSON: 1:24: a comment: JSON has none"},
        {R"({'id':"q","cmd":"show"})", "not JSON: 1:2: a single-quoted string: JSON strings take double quotes"},
    };
    for (const auto& c : cases) {
        mqtt_request request;
        std::string fault;
        EXPECT_FALSE(parse(c.json, &request, &fault)) << c.json;
        EXPECT_EQ(fault, c.fault);
        // Several rows have a plain id in front of the fault, and it is not used either. Taking it
        // would mean answering under an id from a document that was refused as a whole. The third
        // number row shows the danger: adding 2^64 to -18446744073709551586 gives 30.
        EXPECT_EQ(request.id.node, nullptr) << c.json;
    }
}

// The daemon's JSON is put into the reply unchanged, so a member the bridge does not know, such as
// new_field, reaches the client.
TEST(MqttRequest, TheDaemonsRecordsArePassedThrough) {
    api_reply reply;
    reply.data = {R"({"kind":"device","address":"AA:BB:CC:DD:EE:01","new_field":[1,2]})"};
    reply.result = R"({"kind":"result","status":0,"result":"success","code":0,"cmd":"list-devices"})";
    reply.status = 0;
    // The test owns this node and uses it for two replies, so mqtt_reply_json must not take it
    // over; the unref at the end releases it.
    JsonNode* id = json_node_init_string(json_node_alloc(), "r1");
    EXPECT_EQ(mqtt_reply_json(id, reply, "list-devices"),
              R"({"id":"r1","records":[{"kind":"device","address":"AA:BB:CC:DD:EE:01","new_field":[1,2]}],)"
              R"("result":{"kind":"result","status":0,"result":"success","code":0,"cmd":"list-devices"}})");
    // No result from the daemon: the bridge says why, in the result's own form.
    api_reply unreachable;
    // With no result text to pass on, the status, the failure and the cmd argument are used to
    // build one. In the first reply the daemon's own cmd was already there.
    unreachable.status = 255;
    unreachable.failure = "cannot reach halyard";
    EXPECT_EQ(mqtt_reply_json(id, unreachable, "show"),
              R"({"id":"r1","records":[],"result":{"kind":"result","status":255,"result":"cannot reach halyard","cmd":"show",)"
              R"("message":"cannot reach halyard"}})");
    json_node_unref(id);
}

// The jobs are queued before a worker starts, so their order is fixed. Holding a1 back then shows
// which of the others depend on it.
TEST(OrderedJobs, AQueueRunsInOrderWhileOthersRunBeside) {
    ordered_jobs jobs(100);
    std::mutex mutex;
    std::vector<std::string> done;
    // Atomic because the test thread sets it while a worker reads it in a loop.
    std::atomic<bool> release{false};
    // Jobs run on several workers, so the shared vector is changed under the mutex.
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
    // Three workers: a1 holds one, which leaves two for b1 and the unqueued job. If a2 or a3 were
    // wrongly let through, a worker would be free to run it.
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back([&] { jobs.serve(); });
    // Waits up to about 2 seconds for two finished jobs and leaves early when they are there; a
    // slow machine costs time but does not fail at once.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (done.size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Compared as sets because b1 and "free" may finish in either order. An a2 or a3 that had
        // overtaken a1 would show up here.
        EXPECT_EQ(std::set<std::string>(done.begin(), done.end()), (std::set<std::string>{"b1", "free"}));
    }
    release = true;
    while (jobs.waiting() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // No job waiting does not mean that the last one has finished, so it gets a moment before
    // stop().
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    jobs.stop();
    // serve() has to return before its thread can be joined, so stop() comes first. After the
    // joins no worker touches done, and it is read below without the mutex.
    for (auto& worker : workers) worker.join();
    std::vector<std::string> queue_a;
    for (const auto& name : done)
        if (name[0] == 'a') queue_a.push_back(name);
    EXPECT_EQ(queue_a, (std::vector<std::string>{"a1", "a2", "a3"}));
}

// No worker serves the queue, so the first two jobs stay waiting and the third is refused with
// false. Jobs without a queue name count towards the limit too.
TEST(OrderedJobs, ALimitOfWaitingRequests) {
    ordered_jobs jobs(2);
    EXPECT_TRUE(jobs.push("", [] {}));
    EXPECT_TRUE(jobs.push("", [] {}));
    EXPECT_FALSE(jobs.push("", [] {}));
}

// The byte limit of 1 MiB is out of reach, so the count of 3 decides. Events 4 and 5 are lost;
// taking out 1 makes room for 6, which goes behind the note of that gap, and 7 is lost again. The
// notes take up no room, or 6 would not have fitted beside 2 and 3.
TEST(EventBuffer, DropsBeyondTheLimitAndCountsEachGapInPlace) {
    event_buffer buffer(3, 1 << 20);
    for (int i = 1; i <= 5; ++i) buffer.push("e", std::to_string(i));
    EXPECT_EQ(buffer.pop().payload, "1");
    buffer.push("e", "6");
    buffer.push("e", "7");
    std::vector<std::string> order;
    while (!buffer.empty()) {
        const buffered_event next = buffer.pop();
        // A nonzero lost marks an entry that stands for a gap and tells how many events are
        // missing there.
        order.push_back(next.lost ? "lost:" + std::to_string(next.lost) : next.payload);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"2", "3", "lost:2", "6", "lost:1"}));
    EXPECT_EQ(buffer.dropped_total(), 3u);
}

// The count of 100 is far off, but two payloads of 6 bytes make 12 and exceed the 10 allowed. The
// second is dropped and the first stays. held() is 1, so the note of the gap is not counted as an
// event.
TEST(EventBuffer, BytesBoundToo) {
    event_buffer buffer(100, 10);
    buffer.push("e", "123456");
    buffer.push("e", "123456");
    EXPECT_EQ(buffer.held(), 1u);
    EXPECT_EQ(buffer.dropped_total(), 1u);
}

}  // namespace
