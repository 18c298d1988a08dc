// The GATT file's pure pieces: UUID forms, values, and what a parsed document holds.
#include <gtest/gtest.h>

#include "common/identifiers.h"
#include "gatt_server/gatt_file.h"

namespace {

// These tests call the GATT file's parsers directly, from the smallest piece to the whole. A table
// checks how UUID text is normalized, with an empty result meaning refusal; values and company ids
// are then tried at their limits. The document tests parse JSON text into a gatt_file_tree and
// look at the tree on success, or at the error list and the untouched tree on refusal.
struct UuidCase {
    const char* text;
    const char* expected;  // "" for a refusal
};

class UuidForms : public ::testing::TestWithParam<UuidCase> {};

TEST_P(UuidForms, BecomeTheLowerCase128BitText) {
    EXPECT_EQ(bt_uuid_normalize(GetParam().text), GetParam().expected);
}

// Four or eight hex digits are put into the Bluetooth base UUID, so 181a becomes 0000181a followed
// by the base. The 0x prefix is accepted before a short form but not before a full 128-bit one.
INSTANTIATE_TEST_SUITE_P(
    Table, UuidForms,
    ::testing::Values(UuidCase{"181a", "0000181a-0000-1000-8000-00805f9b34fb"},
                      UuidCase{"0x181A", "0000181a-0000-1000-8000-00805f9b34fb"},
                      UuidCase{"1234ABCD", "1234abcd-0000-1000-8000-00805f9b34fb"},
                      UuidCase{"F0E1D2C3-0000-4000-8000-00000000A001",
                               "f0e1d2c3-0000-4000-8000-00000000a001"},
                      UuidCase{"181", ""}, UuidCase{"181a0", ""}, UuidCase{"0x", ""},
                      UuidCase{"181g", ""}, UuidCase{"", ""},
                      UuidCase{"f0e1d2c3-0000-4000-8000-00000000a00", ""},
                      UuidCase{"f0e1d2c3_0000-4000-8000-00000000a001", ""},
                      UuidCase{"0xf0e1d2c3-0000-4000-8000-00000000a001", ""}));

TEST(Values, HexTextAndLimits) {
    gatt_bytes bytes;
    std::string reason;
    ASSERT_TRUE(gatt_value_parse("0x6C09", &bytes, &reason));
    EXPECT_EQ(bytes, (gatt_bytes{0x6c, 0x09}));
    ASSERT_TRUE(gatt_value_parse("Temp", &bytes, &reason));
    EXPECT_EQ(bytes, (gatt_bytes{'T', 'e', 'm', 'p'}));  // no terminating zero
    ASSERT_TRUE(gatt_value_parse("", &bytes, &reason));
    EXPECT_TRUE(bytes.empty());
    ASSERT_TRUE(gatt_value_parse("0x", &bytes, &reason));
    EXPECT_TRUE(bytes.empty());
    // The limit counts bytes, not characters: 1024 hex digits make exactly 512 bytes, while the
    // 1026 digits below make 513 and are refused, as are 513 characters of plain text.
    ASSERT_TRUE(gatt_value_parse("0x" + std::string(1024, 'f'), &bytes, &reason));
    EXPECT_EQ(bytes.size(), 512u);
    // A known value goes in first, so that the last check can tell an untouched output from one
    // that was cleared or partly filled.
    bytes = {1};
    EXPECT_FALSE(gatt_value_parse("0x" + std::string(1026, 'f'), &bytes, &reason));
    EXPECT_FALSE(gatt_value_parse(std::string(513, 'a'), &bytes, &reason));
    EXPECT_FALSE(gatt_value_parse("0xabc", &bytes, &reason));
    EXPECT_FALSE(gatt_value_parse("0xzz", &bytes, &reason));
    EXPECT_EQ(bytes, gatt_bytes{1});  // a refusal leaves the output alone
}

TEST(CompanyIds, HexOrDecimalUpTo0xffff) {
    uint16_t id = 0;
    EXPECT_TRUE(gatt_company_id_parse("0xffff", &id));
    EXPECT_EQ(id, 0xffff);
    EXPECT_TRUE(gatt_company_id_parse("89", &id));
    EXPECT_EQ(id, 89);
    // 0x10000 and 65536 are the same number, one more than a uint16_t holds, so both notations are
    // tried just past the limit.
    EXPECT_FALSE(gatt_company_id_parse("0x10000", &id));
    EXPECT_FALSE(gatt_company_id_parse("65536", &id));
    EXPECT_FALSE(gatt_company_id_parse("-1", &id));
    EXPECT_FALSE(gatt_company_id_parse("acme", &id));
}

TEST(Documents, ParsedTreeHoldsEverythingInFileOrder) {
    gatt_file_tree tree;
    std::vector<gatt_file_error> errors;
    ASSERT_TRUE(gatt_file_parse(R"({"services": [
        {"uuid": "181a", "primary": false, "characteristics": [
            {"uuid": "2a6f", "flags": ["read", "notify"], "value": "0x0102",
             "descriptors": [{"uuid": "2901", "flags": ["read"], "value": "H"}]},
            {"uuid": "2a6e", "flags": ["write"]}]}],
        "advertisement": {"local_name": "b", "include_tx_power": true}})",
                                &tree, &errors));
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(tree.services.size(), 1u);
    const gatt_file_service& service = tree.services[0];
    EXPECT_FALSE(service.primary);
    ASSERT_EQ(service.characteristics.size(), 2u);
    // 2a6f stands before 2a6e in the document, so finding it at index 0 shows that the
    // characteristics were not sorted by UUID.
    EXPECT_EQ(service.characteristics[0].uuid, "00002a6f-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(service.characteristics[0].flags, (std::vector<std::string>{"read", "notify"}));
    EXPECT_EQ(service.characteristics[0].descriptors[0].value, gatt_bytes{'H'});
    EXPECT_TRUE(service.characteristics[1].value.empty());
    ASSERT_TRUE(tree.advertisement);
    // The document gives neither a type nor discoverable, so this value and the false below are
    // defaults.
    EXPECT_EQ(tree.advertisement->type, "peripheral");
    EXPECT_EQ(*tree.advertisement->local_name, "b");
    EXPECT_TRUE(tree.advertisement->include_tx_power);
    EXPECT_FALSE(tree.advertisement->discoverable);
}

TEST(Documents, ARefusedDocumentLeavesTheTreeAlone) {
    gatt_file_tree tree;
    // Three empty services differ from both a cleared tree and the two services in the document,
    // so a size of 3 afterwards shows that nothing was written.
    tree.services.resize(3);
    std::vector<gatt_file_error> errors;
    EXPECT_FALSE(gatt_file_parse(R"({"services": [{"uuid": "181a"}, {"uuid": "x"}]})", &tree,
                                 &errors));
    EXPECT_EQ(tree.services.size(), 3u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].path, "services[1].uuid");
    EXPECT_FALSE(gatt_file_parse("[]", &tree, &errors));
    // The same vector is passed again and still holds one error, so a parse replaces the earlier
    // errors instead of adding to them.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].reason, "must be an object, not an array");
    EXPECT_FALSE(gatt_file_parse("", &tree, &errors));
    EXPECT_EQ(errors.size(), 1u);
}

}  // namespace
