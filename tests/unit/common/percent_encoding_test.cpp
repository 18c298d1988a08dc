// The request line's percent-encoding is written with the C library only (skiff links nothing
// else); the bridge and the daemon used GLib's escaping and unescaping before. These hold the
// shared code to GLib's, byte for byte, so a value means the same from every client.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <string>

#include "common/percent_encoding.h"

namespace {

std::string glib_encode(const std::string& value) {
    g_autofree char* encoded = g_uri_escape_string(value.c_str(), ":", FALSE);
    return encoded;
}

bool glib_decode(const std::string& encoded, std::string* out) {
    g_autofree gchar* decoded =
        g_uri_unescape_segment(encoded.data(), encoded.data() + encoded.size(), nullptr);
    if (!decoded) return false;
    *out = decoded;
    return true;
}

}  // namespace

TEST(PercentEncoding, EveryByteEncodesAsGlibDoesAndDecodesBack) {
    for (int byte = 1; byte < 256; ++byte) {
        const std::string value = std::string("a") + static_cast<char>(byte) + "z";
        const std::string encoded = percent_encode(value);
        EXPECT_EQ(encoded, glib_encode(value)) << "byte " << byte;
        EXPECT_EQ(encoded.find_first_of(" \n\r\t="), std::string::npos) << "byte " << byte;
        std::string decoded;
        ASSERT_TRUE(percent_decode(encoded, &decoded)) << "byte " << byte;
        EXPECT_EQ(decoded, value) << "byte " << byte;
    }
}

TEST(PercentEncoding, DecodingTakesAndRefusesWhatGlibTakesAndRefuses) {
    struct decode_case {
        const char* encoded;
        bool valid;
        const char* decoded;
    };
    const decode_case cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"a%20b", true, "a b"},
        {"%3d%3D", true, "=="},       // either case of hex digit
        {"%FF", true, "\xff"},
        {"a+b", true, "a+b"},         // '+' is no blank here
        {"%00", false, nullptr},      // no field carries a NUL
        {"a%0", false, nullptr},      // cut short
        {"%", false, nullptr},
        {"%g0", false, nullptr},
        {"%0g", false, nullptr},
        {"100%", false, nullptr},
    };
    for (const decode_case& c : cases) {
        std::string ours = "unchanged", glibs;
        const bool ok = percent_decode(c.encoded, &ours);
        EXPECT_EQ(ok, c.valid) << c.encoded;
        EXPECT_EQ(glib_decode(c.encoded, &glibs), c.valid) << c.encoded;
        if (c.valid) {
            EXPECT_EQ(ours, c.decoded) << c.encoded;
            EXPECT_EQ(glibs, c.decoded) << c.encoded;
        } else {
            EXPECT_EQ(ours, "unchanged") << c.encoded;  // nothing half-decoded is left behind
        }
    }
}
