// Addresses, UUIDs and values as people and scripts write them, and that each spelling means
// the same on the scripting socket, in a GATT file, in an agent file and in keep's arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_policy.h"
#include "api/api_request.h"
#include "common/identifiers.h"
#include "gatt_server/gatt_file.h"
#include "keeper/keep_policy.h"

namespace {

struct address_case {
    const char* text;
    bool valid;
};

class Address : public ::testing::TestWithParam<address_case> {};

TEST_P(Address, SixHexPairsWithColons) { EXPECT_EQ(bt_address_valid(GetParam().text), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(Cases, Address,
                         ::testing::Values(address_case{"AA:BB:CC:DD:EE:05", true},
                                           address_case{"aa:bb:cc:dd:ee:0f", true},
                                           address_case{"AA:BB:CC:DD:EE", false},
                                           address_case{"AA:BB:CC:DD:EE:05:", false},
                                           address_case{"AA-BB-CC-DD-EE-05", false},
                                           address_case{"AA:BB:CC:DD:EE:G5", false},
                                           address_case{"AABBCCDDEE05", false},
                                           address_case{"", false}));

struct uuid_case {
    const char* text;
    const char* expanded;
};

class Uuid : public ::testing::TestWithParam<uuid_case> {};

TEST_P(Uuid, ShortFormsGoIntoTheBaseUuid) { EXPECT_EQ(bt_uuid_expand(GetParam().text), GetParam().expanded); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Uuid,
    ::testing::Values(uuid_case{"2a37", "00002a37-0000-1000-8000-00805f9b34fb"},
                      uuid_case{"0x2A37", "00002a37-0000-1000-8000-00805f9b34fb"},
                      uuid_case{"00002A37", "00002a37-0000-1000-8000-00805f9b34fb"},
                      uuid_case{"0x1234ABCD", "1234abcd-0000-1000-8000-00805f9b34fb"},
                      uuid_case{"00002A37-0000-1000-8000-00805F9B34FB", "00002a37-0000-1000-8000-00805f9b34fb"},
                      uuid_case{"00000000-1a54-426b-9e36-e84c238bc669", "00000000-1a54-426b-9e36-e84c238bc669"},
                      // Not a UUID form: left as it is, so that the lookup finds nothing as before.
                      uuid_case{"2a3", "2a3"}, uuid_case{"0x", "0x"}, uuid_case{"2a37x", "2a37x"},
                      uuid_case{"0x00002a37-0000-1000-8000-00805f9b34fb", "0x00002a37-0000-1000-8000-00805f9b34fb"},
                      uuid_case{"heart", "heart"}, uuid_case{"", ""}));

// Every spelling of a value the socket takes, the GATT file takes with the same meaning. Text
// differs by design in one way only: a text value on the socket is sent with a trailing zero
// byte (as the command socket sends it), a GATT file's text is stored as it is.
struct value_case {
    const char* word;
    bool valid;
    std::vector<uint8_t> bytes;  // as the GATT file stores them
    bool text;                   // the socket adds a zero byte
    const char* reason;
};

class ValueSpelling : public ::testing::TestWithParam<value_case> {};

TEST_P(ValueSpelling, MeansTheSameOnTheSocketAndInAGattFile) {
    const value_case& c = GetParam();
    std::vector<uint8_t> on_socket;
    gatt_bytes in_file;
    std::string socket_reason, file_reason;
    EXPECT_EQ(api_parse_value(c.word, &on_socket, &socket_reason), c.valid) << socket_reason;
    EXPECT_EQ(gatt_value_parse(c.word, &in_file, &file_reason), c.valid) << file_reason;
    if (!c.valid) {
        EXPECT_EQ(socket_reason, c.reason);
        EXPECT_EQ(file_reason, c.reason);
        return;
    }
    EXPECT_EQ(in_file, c.bytes);
    std::vector<uint8_t> expected = c.bytes;
    if (c.text) expected.push_back(0);
    EXPECT_EQ(on_socket, expected);
}

const char* const odd = "hex value with an odd number of digits";
const char* const not_hex = "hex value with a character that is not a hex digit";

INSTANTIATE_TEST_SUITE_P(
    Cases, ValueSpelling,
    ::testing::Values(value_case{"0x12ab", true, {0x12, 0xab}, false, ""},
                      value_case{"0X12AB", true, {0x12, 0xab}, false, ""},
                      value_case{"hex:12Ab", true, {0x12, 0xab}, false, ""},
                      value_case{"0x", true, {}, false, ""},
                      value_case{"hex:", true, {}, false, ""},
                      value_case{"text:0x12", true, {'0', 'x', '1', '2'}, true, ""},
                      value_case{"text:", true, {}, true, ""},
                      value_case{"Temp", true, {'T', 'e', 'm', 'p'}, true, ""},
                      value_case{"HEX:12", true, {'H', 'E', 'X', ':', '1', '2'}, true, ""},
                      value_case{"0x123", false, {}, false, odd},
                      value_case{"hex:1", false, {}, false, odd},
                      value_case{"0Xzz", false, {}, false, not_hex},
                      value_case{"hex:0x12", false, {}, false, not_hex}));

// UUIDs: the socket's expansion, keep's arguments and the GATT file take the same forms.
struct uuid_place_case {
    const char* text;
    const char* full;  // "" when no place takes it
};

class UuidPlaces : public ::testing::TestWithParam<uuid_place_case> {};

TEST_P(UuidPlaces, MeansTheSameOnTheSocketInKeepAndInAGattFile) {
    const uuid_place_case& c = GetParam();
    const bool valid = c.full[0] != '\0';
    EXPECT_EQ(bt_uuid_expand(c.text), valid ? c.full : c.text);
    std::string kept;
    EXPECT_EQ(keep_parse_uuid(c.text, &kept), valid);
    if (valid) {
        EXPECT_EQ(kept, c.full);
    }
    const std::string document = std::string(R"({"services": [{"uuid": ")") + c.text +
                                 R"(", "characteristics": [{"uuid": "2a6e", "flags": ["read"]}]}]})";
    gatt_file_tree tree;
    std::vector<gatt_file_error> errors;
    EXPECT_EQ(gatt_file_parse(document, &tree, &errors), valid) << document;
    if (valid) {
        ASSERT_EQ(tree.services.size(), 1u);
        EXPECT_EQ(tree.services[0].uuid, c.full);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UuidPlaces,
    ::testing::Values(uuid_place_case{"180d", "0000180d-0000-1000-8000-00805f9b34fb"},
                      uuid_place_case{"0x180D", "0000180d-0000-1000-8000-00805f9b34fb"},
                      uuid_place_case{"0X180d", "0000180d-0000-1000-8000-00805f9b34fb"},
                      uuid_place_case{"0000180D", "0000180d-0000-1000-8000-00805f9b34fb"},
                      uuid_place_case{"0x1234ABCD", "1234abcd-0000-1000-8000-00805f9b34fb"},
                      uuid_place_case{"F0E1D2C3-0000-4000-8000-00000000A001",
                                      "f0e1d2c3-0000-4000-8000-00000000a001"},
                      uuid_place_case{"hex:180d", ""}, uuid_place_case{"18d", ""},
                      uuid_place_case{"0x0000180d-0000-1000-8000-00805f9b34fb", ""}));

// An address: either case wherever it is taken; keep and the agent file compare it as BlueZ
// spells it.
TEST(AddressPlaces, EitherCaseIsTheSameDeviceInKeepAndInTheAgentFile) {
    std::string kept;
    ASSERT_TRUE(keep_parse_address("aa:bb:cc:dd:ee:0f", &kept));
    EXPECT_EQ(kept, "AA:BB:CC:DD:EE:0F");
    EXPECT_FALSE(keep_parse_address("AA-BB-CC-DD-EE-0F", &kept));

    agent_policy policy;
    std::vector<json_fault> errors;
    ASSERT_TRUE(agent_policy_parse(R"({"pin": {"aa:bb:cc:dd:ee:0f": "1234"}})", &policy, &errors))
        << (errors.empty() ? "" : errors[0].reason);
    agent_query query;
    query.method = agent_method::request_pin_code;
    query.address = "AA:BB:CC:DD:EE:0F";
    query.board_started = true;
    const agent_decision decision = agent_decide(policy, query);
    EXPECT_EQ(decision.what, agent_decision::action::accept);
    EXPECT_EQ(decision.code, "1234");
}

}  // namespace
