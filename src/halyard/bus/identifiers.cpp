/*
 * Checks and converts addresses and UUIDs as plain text, with no bus call and no shared state.
 */
#include "bus/identifiers.h"

#include <glib.h>

namespace {

constexpr const char* BASE_UUID_SUFFIX = "-0000-1000-8000-00805f9b34fb";

bool all_hex(const std::string& text, size_t from, size_t count) {
    // Keeps the loop below inside the text.
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (!g_ascii_isxdigit(text[i])) return false;
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) c = g_ascii_tolower(c);
    return text;
}

}  // namespace

bool bt_address_valid(const std::string& text) {
    if (text.size() != 17) return false;
    // The pairs start at 0, 3, 6 and so on to 15; the last ends the text, so no colon is looked
    // for after it.
    for (size_t i = 0; i < 17; i += 3)
        if (!all_hex(text, i, 2) || (i + 2 < 17 && text[i + 2] != ':')) return false;
    return true;
}

std::string bt_uuid_expand(const std::string& text) {
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = prefixed ? text.substr(2) : text;
    // "0x2A37" loses its prefix, gets 8 - 4 = 4 zeros and becomes "00002a37" before the suffix; 8
    // digits get no zeros.
    if ((digits.size() == 4 || digits.size() == 8) && all_hex(digits, 0, digits.size()))
        return lower(std::string(8 - digits.size(), '0') + digits) + BASE_UUID_SUFFIX;
    // 8-4-4-4-12 hex digits.
    if (!prefixed && text.size() == 36 && all_hex(text, 0, 8) && text[8] == '-' && all_hex(text, 9, 4) &&
        text[13] == '-' && all_hex(text, 14, 4) && text[18] == '-' && all_hex(text, 19, 4) && text[23] == '-' &&
        all_hex(text, 24, 12))
        return lower(text);
    return text;
}

std::string bt_uuid_short(const char* uuid) {
    const std::string text = uuid ? uuid : "";
    // The suffix matches in lower case only. "00002a6e" in front of it gives "2a6e", "12345678"
    // stays whole.
    if (text.size() == 36 && text.compare(8, std::string::npos, BASE_UUID_SUFFIX) == 0)
        return text.compare(0, 4, "0000") == 0 ? text.substr(4, 4) : text.substr(0, 8);
    return {};
}
