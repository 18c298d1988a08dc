// The scripting protocol's pure parts: skiff's request line and the daemon's parsing of it,
// value arguments, and the text rendering of records.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "api/api_reply.h"
#include "api/api_request.h"
#include "skiff/skiff_api.h"

namespace {

// Writes a request with skiff's encoder and reads it with the daemon's parser, so that a change to
// one side alone fails here.
TEST(ApiRequest, WhatSkiffWritesTheDaemonReadsBack) {
    // Every byte but NUL may appear in a word: blanks, line ends, '%', '=', UTF-8.
    std::string every_byte;
    // The counter is an int: an unsigned char would wrap from 255 to 0 and the loop would never
    // end.
    for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
    const std::vector<std::string> args = {"two words", "line\nend", "100%=x", every_byte, ""};
    skiff_options options;
    // json and progress are set against the parser's defaults, so a field lost on the way shows up
    // as a difference.
    options.json = false;
    options.timeout = 7;
    options.device = "AA:BB:CC:DD:EE:FF";
    options.progress = true;
    const std::string line = skiff_api_request(options, "ble-write", args);
    ASSERT_EQ(line.back(), '\n');
    // The first line end is also the last byte, so the one inside "line\nend" must have been
    // escaped.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    api_request request;
    std::string error;
    // The parser takes the line without its line end.
    ASSERT_TRUE(api_parse_request(line.substr(0, line.size() - 1), &request, &error)) << error;
    EXPECT_EQ(request.cmd, "ble-write");
    EXPECT_EQ(request.args, args);
    EXPECT_EQ(request.device, "AA:BB:CC:DD:EE:FF");
    EXPECT_FALSE(request.json);
    EXPECT_TRUE(request.progress);
    EXPECT_EQ(request.timeout, 7);
}

// A blank parts the fields, "=" parts key from value and "%" starts an escape, so none of them may
// appear raw in a word. The colon is kept, which leaves device addresses readable. Escapes use
// upper-case digits, and 0xff must come out as %FF, not as a sign-extended number.
TEST(ApiRequest, EncodingKeepsUnreservedBytesAndEscapesTheRest) {
    EXPECT_EQ(percent_encode("AZaz09-._~:"), "AZaz09-._~:");
    EXPECT_EQ(percent_encode("a b=c%\n\xff"), "a%20b%3Dc%25%0A%FF");
}

// Double and trailing blanks make no empty fields. Repeated kind and match fields add up in the
// order given.
TEST(ApiRequest, DefaultsAndRepeatableFields) {
    api_request request;
    std::string error;
    ASSERT_TRUE(api_parse_request("v=1  cmd=watch kind=device kind=gatt match=a match=b ", &request, &error));
    EXPECT_TRUE(request.json);
    EXPECT_FALSE(request.progress);
    EXPECT_EQ(request.timeout, API_DEFAULT_TIMEOUT);
    EXPECT_EQ(request.kinds, (std::vector<std::string>{"device", "gatt"}));
    EXPECT_EQ(request.matches, (std::vector<std::string>{"a", "b"}));
}

// The documented maximum is the longest line accepted, not the first one refused.
TEST(ApiRequest, LineOfExactlyTheMaximumIsAcceptedOneMoreIsRefused) {
    // The head is 17 bytes, so with the 16384 named in the error below the word gets 16367 and the
    // line is exactly full.
    const std::string head = "v=1 cmd=show arg=";
    const std::string longest = head + std::string(API_REQUEST_MAX - head.size(), 'x');
    api_request request;
    std::string error;
    ASSERT_EQ(longest.size(), API_REQUEST_MAX);
    EXPECT_TRUE(api_parse_request(longest, &request, &error)) << error;
    EXPECT_EQ(request.args, std::vector<std::string>{std::string(API_REQUEST_MAX - head.size(), 'x')});
    // One byte more is refused by its length alone, as the rest of the line is unchanged.
    EXPECT_FALSE(api_parse_request(longest + "x", &request, &error));
    EXPECT_EQ(error, "request longer than 16384 bytes");
}

// The bytes are compared only when ok is true; refused words leave them empty in the table.
struct ValueCase {
    std::string word;
    bool ok;
    std::vector<uint8_t> bytes;
};

class ApiValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ApiValue, GivesTheBytes) {
    const ValueCase& c = GetParam();
    // Starts with two stray bytes, so a parser that appends instead of replacing fails, even for
    // "0x", which must give an empty value.
    std::vector<uint8_t> bytes{9, 9};
    std::string error;
    EXPECT_EQ(api_parse_value(c.word, &bytes, &error), c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(bytes, c.bytes);
    } else {
        // A refusal has to say why; the wording is left open here.
        EXPECT_FALSE(error.empty());
    }
}

// Hex words give just their bytes, while text gets a closing zero byte. The "text:" prefix lets a
// text begin with "hex:". The limit is 512 bytes after conversion: 1024 hex digits make 512 and
// pass, 1026 make 513 and fail; 511 characters plus the zero byte pass, 512 plus it fail.
INSTANTIATE_TEST_SUITE_P(Cases, ApiValue, ::testing::Values(
    ValueCase{"0x0102", true, {1, 2}},
    ValueCase{"0XaBcD", true, {0xab, 0xcd}},
    ValueCase{"hex:00", true, {0}},
    ValueCase{"0x", true, {}},
    ValueCase{"A", true, {'A', 0}},
    ValueCase{"", true, {0}},
    ValueCase{"text:hex:01", true, {'h', 'e', 'x', ':', '0', '1', 0}},
    ValueCase{"0x1", false, {}},
    ValueCase{"0x0g", false, {}},
    ValueCase{"hex:0 ", false, {}},
    ValueCase{"0x" + std::string(1024, 'f'), true, std::vector<uint8_t>(512, 0xff)},
    ValueCase{"0x" + std::string(1026, 'f'), false, {}},
    ValueCase{std::string(511, 'x'), true, [] { std::vector<uint8_t> v(511, 'x'); v.push_back(0); return v; }()},
    ValueCase{std::string(512, 'x'), false, {}}));

// Renders one record both ways, so the two forms can be compared member by member.
TEST(ApiRender, TextQuotesWhatIsNotAPlainWordAndKeepsTheOrder) {
    reply_record record("device");
    // set_strv gets no count, so the null pointer has to end the list.
    const char* uuids[] = {"180d", "180f", nullptr};
    const guint8 bytes[] = {0x00, 0xab};
    record.set("alias", "Kitchen \"scale\"").set("name", static_cast<const char*>(nullptr))
        .set("paired", true).set("rssi", static_cast<gint64>(-52)).set("rate", 2.5)
        .set_strv("uuids", uuids).set_strv("none", nullptr).set_hex("value", bytes, 2)
        .set("tab", "a\tb");
    // In text a null string and a null list both become "-", and doubles get three decimals.
    // Quotes go only around values that are not plain words, here those with a blank or a tab.
    EXPECT_EQ(render_text(record.object()),
              "device alias=\"Kitchen \\\"scale\\\"\" name=- paired=true rssi=-52 rate=2.500 "
              "uuids=180d,180f none=- value=00ab tab=\"a\\tb\"");
    // JSON keeps apart what text merges: the null string is null, the null list is []. The
    // record's kind becomes the first member.
    EXPECT_EQ(render_json(record.object()),
              "{\"kind\":\"device\",\"alias\":\"Kitchen \\\"scale\\\"\",\"name\":null,\"paired\":true,"
              "\"rssi\":-52,\"rate\":2.5,\"uuids\":[\"180d\",\"180f\"],\"none\":[],\"value\":\"00ab\","
              "\"tab\":\"a\\tb\"}");
}

// Reads until end of file or an error. The other end must be closed, by now or by another thread,
// or the last read() blocks for good.
std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(got));
    return out;
}

// The same bus error is noted in both rounds, and only the failing one may report it.
TEST(ApiReply, ResultCarriesTheLastBusErrorOnlyWhenTheCommandFailed) {
    for (const int status : {0, 1}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        {
            // The block ends the sink's life before its descriptor is closed below.
            reply_sink sink(pair[0], true, false);
            GError* error = g_dbus_error_new_for_dbus_error("org.bluez.Error.AlreadyExists", "Already Exists");
            sink.note_bus_error(error);
            // Freed before result() runs, so the sink has to have kept its own copy of the name
            // and message.
            g_error_free(error);
            sink.message("line\none");
            sink.result(status, status ? "unknown error" : "success", "pair", status);
        }
        // Gives drain() its end of file. The few bytes written stay in the socket buffer and can
        // still be read, so no second thread is needed.
        close(pair[0]);
        const std::string expected_error =
            status ? ",\"error\":{\"name\":\"org.bluez.Error.AlreadyExists\",\"message\":\"Already Exists\"}" : "";
        // The line end inside "line\none" has become a blank. Status 0 has neither a message nor
        // an error member.
        EXPECT_EQ(drain(pair[1]),
                  "message {\"kind\":\"message\",\"message\":\"line one\"}\n"
                  "result " + std::to_string(status) + " {\"kind\":\"result\",\"status\":" + std::to_string(status) +
                      ",\"result\":\"" + (status ? "unknown error" : "success") + "\",\"code\":" +
                      std::to_string(status) + ",\"cmd\":\"pair\"" +
                      (status ? ",\"message\":\"unknown error\"" : "") + expected_error + "}\n");
        close(pair[1]);
    }
}

TEST(ApiReply, EveryLineIsOneLineOfValidUtf8) {
    reply_record record("device");
    // 0xff is not UTF-8 and turns into U+FFFD, the bytes ef bf bd. e2 80 a8 is U+2028, a line
    // separator, which some readers take for a line end. The literal is split because "b" is a hex
    // digit.
    record.set("alias", "a\xff\xe2\x80\xa8" "b\n");
    EXPECT_EQ(render_json(record.object()), "{\"kind\":\"device\",\"alias\":\"a\xef\xbf\xbd\\u2028b\\n\"}");
    // Text escapes non-ASCII bytes one by one in octal: ef bf bd becomes \357\277\275.
    EXPECT_EQ(render_text(record.object()), "device alias=\"a\\357\\277\\275\\342\\200\\250b\\n\"");
    for (const bool json : {false, true}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        {
            reply_sink sink(pair[0], json, false);
            // Passed on raw, the line end would let "result 0" start a line, and a script would
            // read a success. c2 85 is U+0085, a next-line control, and must become a blank as
            // well.
            GError* error = g_dbus_error_new_for_dbus_error("org.bluez.Error.Failed", "x\nresult 0 \xc2\x85\xff");
            sink.note_bus_error(error);
            g_error_free(error);
            sink.message("m\xe2\x80\xa9" "\r");
            sink.result(1, "unknown error", "pair", 1);
        }
        close(pair[0]);
        const std::string reply = drain(pair[1]);
        close(pair[1]);
        // With an explicit length, g_utf8_validate also refuses a zero byte inside the reply
        // instead of stopping there.
        EXPECT_TRUE(g_utf8_validate(reply.data(), static_cast<gssize>(reply.size()), nullptr)) << reply;
        // Text is compared whole; for JSON it is enough that the two records make two lines.
        if (!json)
            EXPECT_EQ(reply, "message m  \n"
                             "result 1 unknown error (org.bluez.Error.Failed: x result 0  \xef\xbf\xbd)\n");
        else
            EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 2) << reply;
    }
}

// A failed command says why in its own words: the reason it gave, never a line of its log, so
// that rewording a log line changes no script's message; without a reason, the result text.
struct reason_case {
    std::vector<const char*> printed;  // the command's log lines
    std::vector<const char*> reasons;  // given with command_reason, in order
    int status;
    const char* json_message;  // null: no message member
    // Without the line end, which the test adds.
    const char* text_line;
};

class ApiReason : public ::testing::TestWithParam<reason_case> {};

TEST_P(ApiReason, FailureCarriesTheCommandsReasonWhateverItLogged) {
    // The second round puts a prefix on each log line. The expected reply stays the same, and the
    // prefix must appear nowhere in it.
    for (const bool reworded : {false, true}) {
        for (const bool json : {true, false}) {
            SCOPED_TRACE(std::string(json ? "json" : "text") + (reworded ? ", log reworded" : ""));
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            {
                reply_sink sink(pair[0], json, false);
                // command_reason() is given no sink, so the reason reaches this one by its being
                // the active sink. It is unset again before the sink goes out of scope, so that no
                // pointer to a dead object stays behind.
                reply_set_active(&sink);
                for (const char* text : GetParam().printed) g_print("%s%s", reworded ? "(reworded) " : "", text);
                // The reason goes in as an argument, since a "%" in it would otherwise be read as
                // a format.
                for (const char* reason : GetParam().reasons) command_reason("%s", reason);
                reply_set_active(nullptr);
                sink.result(GetParam().status, GetParam().status ? "unknown error" : "success", "pair",
                            GetParam().status);
            }
            close(pair[0]);
            const std::string reply = drain(pair[1]);
            close(pair[1]);
            EXPECT_EQ(reply.find("reworded"), std::string::npos) << reply;
            if (!json) {
                EXPECT_EQ(reply, std::string(GetParam().text_line) + "\n");
                continue;
            }
            // For a null json_message this is a member with an empty text, which must be absent.
            const std::string member = std::string(",\"message\":\"") + (GetParam().json_message ? GetParam().json_message : "") + "\"";
            EXPECT_EQ(reply.find(member) != std::string::npos, GetParam().json_message != nullptr) << reply;
            // Looks for the member's name alone, so a success that carries a message with some
            // other text fails too.
            EXPECT_EQ(reply.find("\"message\"") != std::string::npos, GetParam().json_message != nullptr) << reply;
        }
    }
}

// In the row with "\x01" the tab turns into a blank and nothing is left of the control character
// or the blank before it, giving "a b".
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiReason,
    ::testing::Values(
        reason_case{{"btctl_pair\n", "failed to pair: Already Exists\n"}, {"failed to pair: Already Exists"}, 1,
                    "failed to pair: Already Exists", "result 1 unknown error: failed to pair: Already Exists"},
        // The last reason given holds; a trailing line end is not part of it.
        reason_case{{"failed to find device\n"}, {"first", "no such device\n"}, 1, "no such device",
                    "result 1 unknown error: no such device"},
        reason_case{{}, {"a\tb \x01"}, 1, "a b", "result 1 unknown error: a b"},
        // A command that logged its failure but gave no reason: the result text, not the log.
        reason_case{{"failed to read value: Not permitted\n"}, {}, 1, "unknown error", "result 1 unknown error"},
        reason_case{{}, {}, 1, "unknown error", "result 1 unknown error"},
        reason_case{{"btctl_pair\n"}, {}, 0, nullptr, "result 0 success"}));

// Two blocks, 40 and 60 of 100 bytes, give two progress lines when asked for. The closing data
// record from finish() is sent either way.
TEST(ApiReply, TransferMeterSendsProgressOnlyWhenAsked) {
    for (const bool asked : {false, true}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        {
            reply_sink sink(pair[0], false, asked);
            // The meter is not handed a sink; it reports to the active one, which must therefore
            // be set while the meter is used.
            reply_set_active(&sink);
            transfer_meter meter(100, 0);  // no interval: every block reports
            meter.sent(40);
            meter.sent(60);
            meter.finish();
            reply_set_active(nullptr);
        }
        close(pair[0]);
        const std::string reply = drain(pair[1]);
        close(pair[1]);
        std::vector<std::string> tags;
        // Takes the first word of each line as its tag, which is enough to check number and order
        // of the records.
        for (size_t start = 0, end; (end = reply.find('\n', start)) != std::string::npos; start = end + 1)
            tags.push_back(reply.substr(start, reply.find(' ', start) - start));
        const std::vector<std::string> expected =
            asked ? std::vector<std::string>{"progress", "progress", "data"} : std::vector<std::string>{"data"};
        EXPECT_EQ(tags, expected);
        // Stops before the elapsed time, which differs from run to run.
        EXPECT_NE(reply.find(asked ? "progress bytes=40 total=100 elapsed_us=" : "data transfer bytes=100 total=100 elapsed_us="),
                  std::string::npos) << reply;
        // Durations and rates are whole numbers: nothing prints as a binary fraction.
        EXPECT_EQ(reply.find('.'), std::string::npos) << reply;
    }
}

// While its command runs a reply never waits for its client: what the socket does not take is
// kept, and goes out whole and in order once the command has ended and the client reads.
TEST(ApiReply, WhileTheCommandRunsTheWriterNeverWaitsAndLosesNothing) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    constexpr int RECORDS = 400;  // about 1 MiB: several times what the socket holds
    std::string received;
    // Declared outside the block because the thread goes on reading after the sink is gone.
    std::thread reader;
    {
        reply_sink sink(pair[0], false, true);
        // From here until command_ended() the sink must not block. Nobody reads yet, so once the
        // socket is full the remainder has to be kept in memory.
        sink.command_started();
        const auto began = std::chrono::steady_clock::now();
        for (int index = 0; index < RECORDS; ++index) {
            reply_record record("device");
            record.set("index", static_cast<gint64>(index)).set("alias", std::string(2500, 'x').c_str());
            sink.data(record);
            // Adds four progress records, at 0, 100, 200 and 300, to show that they keep their
            // place among the data.
            if (index % 100 == 0) {
                reply_record progress("progress");
                progress.set("index", static_cast<gint64>(index));
                sink.progress(progress);
            }
        }
        // The writer waited for nothing (a wait would take the 3 s of the stall budget).
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(REPLY_STALL_MS / 2));
        // Comes before the result, which may then wait for the client; the reader starts just
        // after, so the writing above had no help from it.
        sink.command_ended();
        // The thread writes received by reference, so it must not be looked at before join().
        reader = std::thread([&] { received = drain(pair[1]); });
        sink.result(0, "success", "list-devices", 0);
    }
    // Has to come before join(): the reader ends only at end of file, and would otherwise wait for
    // ever.
    close(pair[0]);
    reader.join();
    close(pair[1]);
    std::string expected;
    for (int index = 0; index < RECORDS; ++index) {
        expected += "data device index=" + std::to_string(index) + " alias=" + std::string(2500, 'x') + "\n";
        if (index % 100 == 0) expected += "progress index=" + std::to_string(index) + "\n";
    }
    expected += "result 0 success\n";
    // Compares inside EXPECT_TRUE so that a failure prints two sizes instead of about a megabyte
    // of text.
    EXPECT_TRUE(received == expected) << received.size() << " bytes, " << expected.size() << " expected";
}

// The rate is bytes * 1000000 / microseconds. Zero time gives 0 instead of a division by zero, and
// one byte in three seconds rounds down to 0.
TEST(ApiReply, TransferRateIsWholeBytesPerSecond) {
    EXPECT_EQ(transfer_rate(0, 1000), 0);
    EXPECT_EQ(transfer_rate(1000, 0), 0);
    EXPECT_EQ(transfer_rate(5064, 5064), 1000000);
    EXPECT_EQ(transfer_rate(1, 3000000), 0);  // rounded down
    // 2^40 * 1000000 is about 1.1e18, still within a signed 64-bit number but far beyond 32 bits.
    EXPECT_EQ(transfer_rate(1LL << 40, 1), (1LL << 40) * 1000000);
}

}  // namespace
