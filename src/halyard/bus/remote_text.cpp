/*
 * Turns text from remote devices into printable form byte by byte, with no shared state. One
 * function escapes raw bytes, another adds a fallback for null before calling it, and the third
 * rewrites just the UTF-8 line ends in text that is already printable.
 */
#include "bus/remote_text.h"

#include <cstring>

std::string escape_remote_text(const char* bytes, size_t length) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        // Plain char may be signed; without the cast a byte such as 0xe9 could be negative and
        // index outside `hex`.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            text += hex[byte >> 4];
            text += hex[byte & 0x0f];
        }
    }
    return text;
}

std::string remote_text_or_unknown(const char* text) {
    return text ? escape_remote_text(text, strlen(text)) : std::string("(unknown)");
}

std::string escape_unicode_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Past the end these read as 0, so a sequence cut short matches neither case and is copied
        // unchanged.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (byte == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) {
            out += third == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (byte == 0xc2 && next == 0x85) {
            out += "\\u0085";
            i += 1;
        } else {
            out += text[i];
        }
    }
    return out;
}
