// The command table: each row bound to a handler on the daemon's side, the command socket's
// and skiff's lists as they are specified, the argument limits checked once for every row, and
// skiff's choice of socket.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/api_agent.h"
#include "api/api_gatt_reply.h"
#include "api/api_request.h"
#include "api/api_service.h"
#include "api/api_watch.h"
#include "board/board.h"
#include "common/command_table.h"
#include "core/halyard.h"

namespace {

TEST(CommandTable, EveryRowHasOneWordAndAHandler) {
    api_watch_register();
    api_agent_register();
    api_gatt_reply_register();
    board_register_commands();
    std::set<std::string> words;
    for (size_t index = 0; index < COMMAND_COUNT; ++index) {
        const command_row& row = COMMANDS[index];
        SCOPED_TRACE(row.word);
        EXPECT_TRUE(words.insert(row.word).second) << "twice in the table";
        EXPECT_TRUE(api_command_bound(row.word)) << "no handler on the scripting socket";
        EXPECT_GE(row.timeout_s, COMMAND_DEFAULT_TIMEOUT_S);
        EXPECT_LE(command_min_args(row), command_max_args(row));
        EXPECT_LE(command_max_args(row), COMMAND_ARGS_MAX);
        if (row.socket_index >= 0) {
            EXPECT_TRUE(row.socket_help && row.skiff_index >= 0);
            EXPECT_LE(static_cast<size_t>(row.socket_args), command_max_args(row));
        }
    }
}

TEST(CommandTable, TheCommandSocketsTableIsTheRowsInItsOrder) {
    // Its order and texts, the last help text included, are the command socket's own.
    const char* const expected[] = {
        "power", "discoverable", "pairable", "scan", "pair", "remove", "connect", "disconnect",
        "list-devices", "list-attributes", "ble-read", "ble-write", "notify", "gatt-service",
        "gatt-service-unregister", "advertise", "ble-service-write", "ble-service-read",
        "notify-send", "indicate-send", "spp-connect", "spp-send", "spp-disconnect", "spp-server",
        "spp-serverstop"};
    int index = 0;
    for (const char* word : expected) {
        SCOPED_TRACE(word);
        EXPECT_STREQ(cmds[index].cmd, word);
        EXPECT_NE(cmds[index].action, nullptr);
        ++index;
    }
    EXPECT_STREQ(cmds[0].help, "control bt power on/off");
    EXPECT_STREQ(cmds[2].help, "control bt power on/off");
    EXPECT_STREQ(cmds[24].help, "spp server start");
    EXPECT_STREQ(cmds[25].cmd, "");
    EXPECT_EQ(cmds[25].action, nullptr);
}

TEST(CommandTable, SkiffsListIsTheCommandSocketsWordsInItsOwnOrder) {
    std::vector<std::string> listed;
    for (int index = 0; const command_row* row = command_skiff_row(index); ++index) listed.push_back(row->word);
    ASSERT_EQ(listed.size(), 25u);
    EXPECT_EQ(listed[15], "notify-send");
    EXPECT_EQ(listed[17], "advertise");
    EXPECT_EQ(listed[19], "ble-service-write");
    EXPECT_STREQ(command_skiff_row(24)->help, "spp server stop");
    for (const std::string& word : listed) EXPECT_GE(command_find(word)->socket_index, 0) << word;
}

// Once for the whole table: a word too few or too many is refused before any handler runs,
// with the command's synopsis, and the device option only where a row takes it.
TEST(CommandTable, ArgumentLimitsHoldForEveryRow) {
    for (size_t index = 0; index < COMMAND_COUNT; ++index) {
        const command_row& row = COMMANDS[index];
        SCOPED_TRACE(row.word);
        api_request request;
        request.cmd = row.word;
        std::string usage;
        request.args.assign(command_min_args(row), "x");
        EXPECT_EQ(api_request_refusal(request, &usage), 0) << usage;
        request.args.assign(command_max_args(row), "x");
        EXPECT_EQ(api_request_refusal(request, &usage), 0) << usage;

        request.args.assign(command_max_args(row) + 1, "x");
        ASSERT_EQ(api_request_refusal(request, &usage), API_STATUS_USAGE);
        EXPECT_EQ(usage, "too many arguments; usage: " + command_synopsis(row));
        if (command_min_args(row) > 0) {
            request.args.assign(command_min_args(row) - 1, "x");
            ASSERT_EQ(api_request_refusal(request, &usage), API_STATUS_USAGE);
            EXPECT_EQ(usage, "missing argument; usage: " + command_synopsis(row));
        }
        request.args.assign(command_min_args(row), "x");
        request.device = "AA:BB:CC:DD:EE:01";
        EXPECT_EQ(api_request_refusal(request, &usage), row.takes_device ? 0 : API_STATUS_USAGE) << usage;
    }
    api_request unknown;
    unknown.cmd = "no-such-command";
    std::string usage;
    EXPECT_EQ(api_request_refusal(unknown, &usage), API_STATUS_USAGE);
    EXPECT_EQ(usage, "unknown command no-such-command");
}

TEST(CommandTable, SynopsesNameTheArguments) {
    EXPECT_EQ(command_synopsis(*command_find("pair")), "pair ADDRESS [CODE]");
    EXPECT_EQ(command_synopsis(*command_find("ble-write")), "ble-write UUID VALUE (-d ADDRESS)");
    EXPECT_EQ(command_synopsis(*command_find("keep")), "keep ADDRESS [--notify UUID]... [--scan]");
    EXPECT_EQ(command_synopsis(*command_find("list-devices")), "list-devices");
}

TEST(CommandTable, SkiffWithoutOptionsSendsWhereTheWordsAreKnown) {
    const struct {
        std::vector<const char*> words;
        bool scripting;
    } cases[] = {
        // The command socket's words as it takes them: its bytes, as ever.
        {{"power", "on"}, false},
        {{"pair", "AA:BB:CC:DD:EE:01"}, false},
        {{"scan", "on"}, false},
        {{"list-devices"}, false},
        // Words that no protocol takes are the command socket's to ignore, as specified.
        {{"power", "on", "off"}, false},
        // A word the command socket does not know, or one it would drop.
        {{"keep", "AA:BB:CC:DD:EE:01"}, true},
        {{"trust", "AA:BB:CC:DD:EE:01"}, true},
        {{"show"}, true},
        {{"watch"}, true},
        {{"pair", "AA:BB:CC:DD:EE:01", "123456"}, true},
        {{"scan", "on", "--uuid", "180d"}, true},
        // No row at all: sent as it is, and the daemon says it does not know it.
        {{"no-such-command"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0] + std::string(" +") + std::to_string(c.words.size() - 1));
        EXPECT_EQ(command_goes_to_scripting(static_cast<int>(c.words.size()), c.words.data()), c.scripting);
    }
}

TEST(CommandTable, DefaultTimeOuts) {
    EXPECT_EQ(command_default_timeout("power"), 30);
    EXPECT_EQ(command_default_timeout("pair"), 170);
    EXPECT_EQ(command_default_timeout("no-such-command"), 30);
}

}  // namespace
