// Addresses and UUIDs as scripts write them.
#include <gtest/gtest.h>

#include <string>

#include "bus/identifiers.h"

namespace {

// Runs bt_address_valid and bt_uuid_expand over tables of texts, one test per row. A row pairs an
// input with the expected answer; INSTANTIATE_TEST_SUITE_P hands the rows to a parameterised
// fixture, whose single body calls the function and compares. The rows share no state, so a new
// case needs only a new row.
struct address_case {
    const char* text;
    bool valid;
};

class Address : public ::testing::TestWithParam<address_case> {};

TEST_P(Address, SixHexPairsWithColons) { EXPECT_EQ(bt_address_valid(GetParam().text), GetParam().valid); }

// Both letter cases pass. Most refused rows break one rule: five pairs, a trailing colon, dashes
// as separators, G as a hex digit, no separators.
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

// Four digits are padded to eight and put before the fixed tail, so 2a37 becomes
// 00002a37-0000-1000-8000-00805f9b34fb; eight digits fill that field unpadded. A full UUID is only
// lower-cased, and 0x is accepted before a short form but not before a full one.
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

}  // namespace
