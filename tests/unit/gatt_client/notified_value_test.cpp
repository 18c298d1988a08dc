// The line that shows a notified characteristic value.
#include <gtest/gtest.h>

#include <string>

#include "bus/registry.h"

namespace {

// Checks the line built from a value's bytes: each byte in hex, then the text right-aligned in 30
// columns and a line feed. Each table row supplies bytes and the exact line expected, which one
// parameterized test compares; a separate test covers a null pointer, which no row can supply.
struct ValueCase {
    std::string name;
    // May hold zero bytes, so a literal with one inside needs its length given, as in
    // std::string("a\0b", 3).
    std::string bytes;
    std::string line;
};

class NotifiedValueLine : public ::testing::TestWithParam<ValueCase> {};

TEST_P(NotifiedValueLine, ShowsHexThenAlignedText) {
    const ValueCase& c = GetParam();
    EXPECT_EQ(notified_value_line(reinterpret_cast<const guint8*>(c.bytes.data()), c.bytes.size()), c.line);
}

// Padding counts the text after escaping: 0xff 0xab becomes eight characters, leaving 22 blanks. A
// zero byte ends the text but not the hex.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotifiedValueLine,
    ::testing::Values(
        ValueCase{"three_printable", "abc", "0x61 0x62 0x63 " + std::string(27, ' ') + "abc\n"},
        ValueCase{"empty", "", std::string(30, ' ') + "\n"},
        ValueCase{"zero_ends_text", std::string("a\0b", 3), "0x61 0x00 0x62 " + std::string(29, ' ') + "a\n"},
        ValueCase{"high_bytes_escaped", "\xff\xab", "0xff 0xab " + std::string(22, ' ') + "\\xff\\xab\n"},
        // A value that would print log lines of its own prints one escaped text instead.
        ValueCase{"forged_lines_escaped", "ok\n[r]",
                  "0x6f 0x6b 0x0a 0x5b 0x72 0x5d " + std::string(21, ' ') + "ok\\x0a[r]\n"},
        ValueCase{"terminal_escape_escaped", "\x1b[2J", "0x1b 0x5b 0x32 0x4a " + std::string(23, ' ') + "\\x1b[2J\n"},
        ValueCase{"backslash_and_delete_escaped", "\\\x7f~", "0x5c 0x7f 0x7e " + std::string(21, ' ') + "\\x5c\\x7f~\n"},
        ValueCase{"escaped_text_wider_than_field_printed_whole", std::string(11, '\t'),
                  [] {
                      // Eleven tabs escape to 44 characters, over 30, so no blanks are expected
                      // and nothing is cut.
                      std::string line;
                      for (int i = 0; i < 11; ++i) line += "0x09 ";
                      for (int i = 0; i < 11; ++i) line += "\\x09";
                      return line + "\n";
                  }()},
        ValueCase{"longer_than_field_printed_whole", std::string(32, 'x'),
                  [] {
                      std::string hex;
                      for (int i = 0; i < 32; ++i) hex += "0x78 ";
                      return hex + std::string(32, 'x') + "\n";
                  }()}),
    [](const auto& info) { return info.param.name; });

// An empty std::string still yields a non-null data(), so the "empty" row cannot cover this.
TEST(NotifiedValueLineEmpty, AcceptsNullStorage) {
    EXPECT_EQ(notified_value_line(nullptr, 0), std::string(30, ' ') + "\n");
}

}  // namespace
