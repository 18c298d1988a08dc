// The request splitting, the reply format and the result texts of the command service.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/halyard.h"
#include "common/command_request.h"

namespace {

// Checks a command's way as text: a client joins its words into one bounded request, the service
// splits that into a command and arguments, and the answer goes back as "command result" with a
// closing NUL. Splitting and joining are called directly on local buffers. Replies travel over a
// socketpair, so the tests see the exact bytes and lengths a peer would read. The limits on
// arguments, request and reply are each crossed on purpose, to pin down where the text is cut.
struct Split {
    std::string command;  // "<null>" when there is none
    std::vector<std::string> args;
};

// Runs split_request on a writable, zero-filled copy and turns its pointers into strings while
// that copy still exists. The request must fit into HALYARD_BUFFER_SIZE, as the copy here has no
// check. Slots after the last argument, including the extra one at the end, must be null.
Split split(const std::string& request) {
    char work[HALYARD_BUFFER_SIZE] = {};
    memcpy(work, request.data(), request.size());
    char* argv[HALYARD_MAX_ARGS + 1] = {};
    int argc = -1;
    const char* command = split_request(work, static_cast<int>(request.size()), argv, &argc);
    Split result{command ? command : "<null>", {}};
    for (int i = 0; i < argc; ++i) result.args.emplace_back(argv[i]);
    for (int i = argc; i <= HALYARD_MAX_ARGS; ++i) EXPECT_EQ(argv[i], nullptr) << "slot " << i;
    return result;
}

struct SplitCase {
    std::string request;
    std::string command;
    std::vector<std::string> args;
};

class SplitRequest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitRequest, GivesCommandAndArguments) {
    const SplitCase& c = GetParam();
    const Split got = split(c.request);
    EXPECT_EQ(got.command, c.command);
    EXPECT_EQ(got.args, c.args);
}

// Blanks and NUL bytes separate words; tab, newline and carriage return stay inside them. A NUL
// straight after leading blanks leaves no command, yet the words behind it still count as
// arguments. Of twelve arguments the first ten are kept and the rest dropped without an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitRequest,
    ::testing::Values(
        SplitCase{"power on", "power", {"on"}},
        SplitCase{"   power    on  off ", "power", {"on", "off"}},
        SplitCase{"     ", "<null>", {}},
        SplitCase{std::string("  \0power on", 11), "<null>", {"power", "on"}},
        SplitCase{"po\twer on", "po\twer", {"on"}},
        SplitCase{"power on\n", "power", {"on\n"}},
        SplitCase{std::string("power\0on", 8), "power", {"on"}},
        SplitCase{"x 1 2 3 4 5 6 7 8 9 10 11 12", "x", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
        SplitCase{"\r", "\r", {}}));

// Runs dispatch_command on one end of a socketpair and returns what the other end received.
std::string dispatch(const std::string& request) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string data = request;
    dispatch_command(pair[0], data.data(), static_cast<int>(data.size()));
    // Closing the service's end makes the read loop below finish with end of stream. The reply
    // waits in the socket buffer until then, so it has to fit there.
    close(pair[0]);
    std::string reply;
    char chunk[512];
    ssize_t n;
    while ((n = read(pair[1], chunk, sizeof chunk)) > 0) reply.append(chunk, n);
    close(pair[1]);
    return reply;
}

// The terminating NUL is sent too, so it is added by hand: a std::string comparison counts it.
const std::string not_found_reply =
    std::string("cmd not found or not input cmd, please check FAIL") + '\0';

TEST(DispatchCommand, UnknownOrMissingWordGetsTheNotFoundReply) {
    // The four-byte case has a word after its NUL, but without a command that word is not looked
    // up.
    for (const std::string& request : {std::string("   "), std::string("  \0x", 4),
                                      std::string("success"), std::string("po\twer on")}) {
        EXPECT_EQ(dispatch(request), not_found_reply) << request;
    }
}

TEST(DispatchCommand, OverlongRequestIsCutAndStillAnswered) {
    // A data_len beyond the limit is clamped: the work copy never overruns.
    std::string request(400, 'a');
    EXPECT_EQ(dispatch(request), not_found_reply);
}

TEST(SendBackCmdResult, FormatsBoundsAndReportsFailures) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // "scan success" is 12 characters, and the NUL makes 13 bytes.
    EXPECT_EQ(send_back_cmd_result(pair[0], "scan", "success"), 0);
    char reply[512] = {};
    ASSERT_EQ(read(pair[1], reply, sizeof reply), 13);
    EXPECT_EQ(std::string(reply, 13), std::string("scan success") + '\0');

    // Null for both texts gives fixed words instead of a crash: 21 characters and the NUL, 22
    // bytes.
    EXPECT_EQ(send_back_cmd_result(pair[0], nullptr, nullptr), 0);
    ASSERT_EQ(read(pair[1], reply, sizeof reply), 22);
    EXPECT_STREQ(reply, "No function name FAIL");

    // A reply is at most 255 bytes with its NUL. The 300-letter word fills the first 254, so
    // nothing of "success" is left.
    const std::string long_word(300, 'w');
    EXPECT_EQ(send_back_cmd_result(pair[0], long_word.c_str(), "success"), 0);
    ASSERT_EQ(read(pair[1], reply, sizeof reply), 255);
    EXPECT_EQ(reply[254], '\0');
    EXPECT_EQ(std::string(reply), long_word.substr(0, 254));

    close(pair[1]);
    EXPECT_EQ(send_back_cmd_result(pair[0], "scan", "success"), -1);  // peer gone, no SIGPIPE
    close(pair[0]);
    EXPECT_EQ(send_back_cmd_result(-1, "scan", "success"), -1);
}

TEST(GetErrorString, MapsEveryCodeAndRejectsTheRest) {
    EXPECT_STREQ(getErrorString(VELMAR_BLUETOOTH_SUCCESS), "success");
    EXPECT_STREQ(getErrorString(VELMAR_BLUETOOTH_PARAM_ERR), "parameter invalid");
    // 12 is the last known code and 13 the first one past it; a new code moves this border.
    EXPECT_STREQ(getErrorString(12), "bt disabled");
    EXPECT_STREQ(getErrorString(13), "unknown error");
    EXPECT_STREQ(getErrorString(-1), "unknown error");
    EXPECT_STREQ(getErrorString(1 << 30), "unknown error");
}

// Takes the words by value because the builder wants writable char pointers. The loop must go by
// reference: pointers into per-round copies would dangle.
std::string build(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    char cmd[SKIFF_REQUEST_SIZE];
    const size_t length = skiff_build_request(cmd, static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(length, strlen(cmd));
    return cmd;
}

TEST(SkiffRequest, JoinsWithSingleBlanksAndCutsAt252) {
    EXPECT_EQ(build({"power", "on"}), "power on");
    // The blank inside "a b" is not quoted, so the service will split this into the three
    // arguments a, b and c.
    EXPECT_EQ(build({"ble-write", "a b", "c"}), "ble-write a b c");
    EXPECT_EQ(build({""}), "");
    EXPECT_EQ(build({std::string(300, 'x')}), std::string(252, 'x'));
    // 250 + blank = 251; "abcdef " is cut to 2 characters, then the last kept one goes.
    EXPECT_EQ(build({std::string(250, 'y'), "abcdef"}), std::string(250, 'y') + " a");
    // A word that would start at 254 or later is never sent.
    EXPECT_EQ(build({std::string(253, 'z'), "late"}), std::string(252, 'z'));
}

}  // namespace
