// The board file's checker: what each item takes, and every fault with its path and value.
#include <gtest/gtest.h>

#include "board/board_file.h"

namespace {

// Feeds JSON texts to board_file_parse and checks the board_file it fills or the json_fault list
// it returns. Refused texts go through faults_of, which parses into a board it throws away,
// expects a false result and hands back the faults, so its callers judge path, reason and value
// alone. The BoardFileFault cases each hold one mistake and expect one fault. The plain tests call
// the parser for accepted files, and faults_of for control bytes and for several mistakes in one
// text.
std::vector<json_fault> faults_of(const std::string& text) {
    board_file board;
    std::vector<json_fault> faults;
    EXPECT_FALSE(board_file_parse(text, "", &board, &faults)) << text;
    return faults;
}

TEST(BoardFile, EveryItemIsRead) {
    board_file board;
    std::vector<json_fault> faults;
    // The text after << is built only when the assertion fails, so faults.at(0) is not evaluated
    // on a successful parse, whose list has no first element to give.
    ASSERT_TRUE(board_file_parse(R"({
        "adapter": {"alias": "b-1", "powered": true, "discoverable": false, "discoverable_timeout": 60,
                    "pairable": true, "pairable_timeout": 0, "class": 2360324},
        "peripheral": {"gatt": {"services": [{"uuid": "181a", "characteristics": [
                          {"uuid": "2a6e", "flags": ["read"], "value": "0x0102"}]}]},
                       "advertising": true},
        "agent": {"capability": "DisplayOnly", "passkey": {"*": 1234}},
        "serial_port": {"server": true},
        "kept_devices": ["aa:bb:cc:dd:ee:01", {"address": "AA:BB:CC:DD:EE:02", "notify": ["2a37"], "scan": true}],
        "gateway": {"scan": true, "filters": {"uuids": ["180d"], "rssi": -70, "duplicates": true}}
    })", "", &board, &faults)) << json_fault_text(faults.at(0));
    EXPECT_EQ(board.adapter.alias, "b-1");
    EXPECT_EQ(board.adapter.powered, true);
    EXPECT_EQ(board.adapter.discoverable, false);
    EXPECT_EQ(board.adapter.discoverable_timeout, 60u);
    // Zero is inside the accepted range of 0 to 86400 and has to come through as a value of its
    // own.
    EXPECT_EQ(board.adapter.pairable_timeout, 0u);
    // The number is 0x240404, below the limit of 16777215, which is the largest that 24 bits hold.
    EXPECT_EQ(board.adapter.device_class, 2360324u);
    ASSERT_TRUE(board.peripheral && board.peripheral->gatt);
    // The tree stands in the board file itself here; the key also takes a path to a file, as the
    // "must be a path or an object" case below shows.
    EXPECT_EQ(board.peripheral->gatt_source, "inline");
    // The value is read as hex digits in pairs after the 0x: 01 and 02 give the two bytes 1 and 2.
    EXPECT_EQ(board.peripheral->gatt->services.at(0).characteristics.at(0).value, (gatt_bytes{1, 2}));
    EXPECT_TRUE(board.peripheral->advertising);
    ASSERT_TRUE(board.agent);
    EXPECT_EQ(board.agent->capability, "DisplayOnly");
    ASSERT_TRUE(board.serial_port);
    EXPECT_TRUE(board.serial_port->server);
    ASSERT_EQ(board.kept_devices.size(), 2u);
    // Addresses are stored in upper case however the file writes them, so two spellings of one
    // device compare equal.
    EXPECT_EQ(board.kept_devices[0].address, "AA:BB:CC:DD:EE:01");
    EXPECT_TRUE(board.kept_devices[1].scan);
    // A short UUID is widened with the Bluetooth base UUID: 2a37 fills the last four digits of the
    // first group, 00002a37.
    EXPECT_EQ(board.kept_devices[1].notify, std::vector<std::string>{"00002a37-0000-1000-8000-00805f9b34fb"});
    ASSERT_TRUE(board.gateway);
    // The filters are kept as option words, not as typed values: the number -70 becomes text, a
    // true flag becomes a bare word, and the UUID keeps its short form. Comparing whole vectors
    // fixes the order of the words too.
    EXPECT_EQ(board.gateway->filter_words,
              (std::vector<std::string>{"--uuid", "180d", "--rssi", "-70", "--duplicates"}));
}

TEST(BoardFile, AnEmptyFileDeclaresNothing) {
    board_file board;
    std::vector<json_fault> faults;
    // No section is required, so an empty object is a valid board file.
    ASSERT_TRUE(board_file_parse("{}", "", &board, &faults));
    EXPECT_FALSE(board.adapter.powered || board.peripheral || board.agent || board.gateway);
}

// One refused text and the single fault it must give. The path and value have to match exactly,
// while an empty reason accepts any wording, because every string starts with the empty one. An
// empty value still demands that the fault carries none.
struct fault_case {
    const char* text;
    const char* path;
    const char* reason;  // the start of the reason
    const char* value;
};

class BoardFileFault : public testing::TestWithParam<fault_case> {};

TEST_P(BoardFileFault, NamesThePathAndTheValue) {
    const fault_case& c = GetParam();
    const std::vector<json_fault> faults = faults_of(c.text);
    // The exact count also catches one mistake being reported twice, at a key and again at its
    // parent; a second fault is printed to show which.
    ASSERT_EQ(faults.size(), 1u) << json_fault_text(faults.at(0)) << (faults.size() > 1 ? json_fault_text(faults[1]) : "");
    EXPECT_EQ(faults[0].path, c.path);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It leaves room for details after the fixed words, such as what follows "in
    // /nonexistent/gatt.json: ".
    EXPECT_EQ(faults[0].reason.rfind(c.reason, 0), 0u) << faults[0].reason;
    EXPECT_EQ(faults[0].value, c.value);
}

// Keys are joined by dots and list positions count from 0 in brackets. Several rows sit one past a
// limit: 86401, 16777216 and channel 31. Channel 5 is within 1 to 30 and is refused for another
// reason. In the duplicate row the addresses differ only in case, and the fault names the second
// entry.
INSTANTIATE_TEST_SUITE_P(Cases, BoardFileFault, testing::Values(
    fault_case{R"({"adaptor": {}})", "adaptor", "unknown key", ""},
    fault_case{R"([1])", "(document)", "must be an object", ""},
    fault_case{R"({"adapter": {"powered": "yes"}})", "adapter.powered", "must be true or false", "\"yes\""},
    fault_case{R"({"adapter": {"alias": 7}})", "adapter.alias", "must be a string", "\"7\""},
    fault_case{R"({"adapter": {"discoverable_timeout": 86401}})", "adapter.discoverable_timeout", "must be 0 to 86400", "\"86401\""},
    fault_case{R"({"adapter": {"pairable_timeout": 1.5}})", "adapter.pairable_timeout", "must be a whole number", "\"1.5\""},
    fault_case{R"({"adapter": {"class": 16777216}})", "adapter.class", "must be 0 to 16777215", "\"16777216\""},
    fault_case{R"({"peripheral": {"gatt": {"services": [{"uuid": "xyz"}]}}})", "peripheral.gatt.services[0].uuid",
               "not a 16-, 32- or 128-bit UUID", "\"xyz\""},
    fault_case{R"({"peripheral": {"gatt": {"services": []}}})", "peripheral.gatt", "declares no service", ""},
    fault_case{R"({"peripheral": {"gatt": 3}})", "peripheral.gatt", "must be a path or an object", "\"3\""},
    fault_case{R"({"peripheral": {"advertising": true}})", "peripheral.advertising", "advertising needs the gatt tree", "\"true\""},
    fault_case{R"({"peripheral": {"gatt": "/nonexistent/gatt.json"}})", "peripheral.gatt", "in /nonexistent/gatt.json: ",
               "\"/nonexistent/gatt.json\""},
    fault_case{R"({"agent": {"capability": "Telepathy"}})", "agent.capability", "", "\"Telepathy\""},
    fault_case{R"({"serial_port": {"channel": 5}})", "serial_port.channel", "the server listens on channel 1 only", "\"5\""},
    fault_case{R"({"serial_port": {"channel": 31}})", "serial_port.channel", "must be 1 to 30", "\"31\""},
    fault_case{R"({"kept_devices": ["AA:BB"]})", "kept_devices[0]", "", "\"AA:BB\""},
    fault_case{R"({"kept_devices": [{"notify": []}]})", "kept_devices[0].address", "missing", ""},
    fault_case{R"({"kept_devices": ["aa:bb:cc:dd:ee:01", "AA:BB:CC:DD:EE:01"]})", "kept_devices[1]", "the device is listed twice",
               "\"AA:BB:CC:DD:EE:01\""},
    fault_case{R"({"kept_devices": [{"address": "AA:BB:CC:DD:EE:01", "notify": ["nope"]}]})", "kept_devices[0]", "",
               "\"AA:BB:CC:DD:EE:01\""},
    fault_case{R"({"gateway": {"filters": {"rssi": 40}}})", "gateway.filters.rssi", "--rssi", "\"40\""},
    fault_case{R"({"gateway": {"filters": {"uuids": ["0x1"]}}})", "gateway.filters.uuids[0]", "", "\"0x1\""},
    fault_case{R"({"gateway": {"filters": {"rssi": -60, "pathloss": 10}}})", "gateway.filters", "", ""}));

TEST(BoardFile, ControlBytesOfAValueNeverReachTheReasonRaw) {
    const std::vector<json_fault> faults = faults_of(R"({"gateway": {"filters": {"transport": "le\u001b[2J"}}})");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].value, "\"le\\u001b[2J\"");
    EXPECT_EQ(faults[0].reason.find('\x1b'), std::string::npos) << faults[0].reason;
}

TEST(BoardFile, EveryFaultIsListedAtOnce) {
    const std::vector<json_fault> faults =
        faults_of(R"({"adapter": {"powered": 1, "alias": false}, "serial_port": {"server": "on"}, "x": 0})");
    // The four are powered, alias, serial_port.server and the unknown key x: checking goes on past
    // a fault, both within a section and into the next.
    EXPECT_EQ(faults.size(), 4u);
}

}  // namespace
