// Remote bytes on the log: what stays as it is and what prints as "\xNN".
#include <gtest/gtest.h>

#include <string>

#include "bus/remote_text.h"

namespace {

TEST(RemoteText, EscapesControlHighAndBackslashBytesOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text 0-9 ~!", "plain text 0-9 ~!"},
        {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
        {std::string("\x00\x01\x1f", 3), "\\x00\\x01\\x1f"},
        {"\x7e\x7f\x80\xff", "~\\x7f\\x80\\xff"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"\\x41", "\\x5cx41"},  // a literal "\x41" cannot pass for an escaped byte
        {" ", " "},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(escape_remote_text(bytes.data(), bytes.size()), text) << text;
}

TEST(RemoteText, EveryByteEscapedOrPrintable) {
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const std::string text = escape_remote_text(&c, 1);
        const bool printable = byte >= 0x20 && byte <= 0x7e && byte != '\\';
        EXPECT_EQ(text.size(), printable ? 1u : 4u) << byte;
        for (char out : text) EXPECT_TRUE(out >= 0x20 && out <= 0x7e) << byte;
    }
}

TEST(RemoteText, UnicodeLineEndsAreEscapedToo) {
    // U+2028, U+2029 and U+0085 end a line for some log readers: their bytes print as escapes.
    EXPECT_EQ(remote_text_or_unknown("a\u2028b\u2029c\u0085d"),
              "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c\\xc2\\x85d");
    EXPECT_EQ(remote_text_or_unknown(nullptr), "(unknown)");
    EXPECT_EQ(remote_text_or_unknown("Evil\nController"), "Evil\\x0aController");
}

TEST(RemoteText, PrintedVariantsKeepNoUnicodeLineEnd) {
    const std::pair<std::string, std::string> cases[] = {
        {"'a\u2028b'", "'a\\u2028b'"},
        {"'a\u2029b'", "'a\\u2029b'"},
        {"'a\u0085b'", "'a\\u0085b'"},
        {"'caf\u00e9 \u2027'", "'caf\u00e9 \u2027'"},  // other characters stay
        {"\xe2\x80", "\xe2\x80"},                      // a cut sequence stays as it is
    };
    for (const auto& [printed, logged] : cases) EXPECT_EQ(escape_unicode_line_ends(printed), logged) << printed;
}

}  // namespace
