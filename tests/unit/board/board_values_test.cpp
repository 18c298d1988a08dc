// The persisted values' file: what is written is read back, and anything else is refused whole.
#include <gtest/gtest.h>

#include "board/board_values.h"

namespace {

// Checks that board_values_parse reads back what board_values_render writes and leaves the
// caller's map alone when it refuses a text, and that board_values_persistent picks the right keys
// from a parsed GATT tree. A value is keyed by its service and characteristic UUIDs in full form;
// SERVICE and CHAR are the full forms of the 181a and 2a6e used in the texts.
const std::string SERVICE = "0000181a-0000-1000-8000-00805f9b34fb";
const std::string CHAR = "00002a6e-0000-1000-8000-00805f9b34fb";

TEST(BoardValues, WhatIsWrittenIsReadBack) {
    // The second value is empty on purpose: it must come back as an entry with no bytes, not
    // vanish.
    board_value_map values{{{SERVICE, CHAR}, {0x0a, 0x0b}}, {{SERVICE, "00002a6f-0000-1000-8000-00805f9b34fb"}, {}}};
    board_value_map read;
    std::string error;
    ASSERT_TRUE(board_values_parse(board_values_render(values), &read, &error)) << error;
    EXPECT_EQ(read, values);
}

TEST(BoardValues, AFileOfAnotherShapeIsRefusedWhole) {
    for (const char* text : {
             R"({"version": 2, "values": {}})",
             R"({"values": {}})",
             R"({"version": 1, "values": []})",
             R"({"version": 1, "values": {"181a": "00"}})",
             R"({"version": 1, "values": {"181a/2a6e": "0g"}})",
             R"({"version": 1, "values": {"181a/2a6e": 5}})",
             R"({"version": 1, "values": {"181a/nope": "00"}})",
             R"({"version": 1, "values": {"181a/2a6e": "00", "181a/2a6e": "01"}})",
             R"({"version": 1, "values": {"181a/2a6e": {"deep": [[[1]]]}}})",
         }) {
        // The map starts with one entry so that a parser which cleared it before finding the fault
        // would be caught.
        board_value_map read{{{SERVICE, CHAR}, {1}}};
        std::string error;
        EXPECT_FALSE(board_values_parse(text, &read, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(read.size(), 1u) << text;  // untouched
    }
    // 513 bytes take 1026 hex digits, one byte more than the 512 an attribute value may have.
    std::string long_value(2 * 513, 'a');
    board_value_map read;
    std::string error;
    EXPECT_FALSE(board_values_parse(R"({"version": 1, "values": {"181a/2a6e": ")" + long_value + "\"}}", &read, &error));
}

TEST(BoardValues, OnlyTheCharacteristicsMarkedPersistAreKept) {
    gatt_file_tree tree;
    std::vector<gatt_file_error> errors;
    ASSERT_TRUE(gatt_file_parse(R"({"services": [{"uuid": "181a", "characteristics": [
        {"uuid": "2a6e", "flags": ["read"], "persist": true}, {"uuid": "2a6f", "flags": ["read"]}]}]})",
                                &tree, &errors));
    // 2a6f has no persist mark and is left out.
    EXPECT_EQ(board_values_persistent(tree), (std::set<board_value_key>{{SERVICE, CHAR}}));
    // Emptied so that the count below covers the second parse alone.
    errors.clear();
    EXPECT_FALSE(gatt_file_parse(R"({"services": [{"uuid": "181a", "characteristics": [
        {"uuid": "2a6e", "flags": ["read"], "persist": "yes"}]}]})", &tree, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].path, "services[0].characteristics[0].persist");
}

}  // namespace
