/*
 * Checks Bluetooth addresses, UUIDs and values written as text and brings them into one spelling.
 * The address and UUID functions rest on small helpers that test and convert ASCII characters by
 * range, independent of the locale. bt_uuid_normalize builds the full form, bt_uuid_expand falls
 * back to the input where that fails, and bt_uuid_short goes the other way. A value passes through
 * bt_value_split first; when that marks it as hex, its body is what bt_hex_decode takes. No state
 * is kept between calls.
 */
#include "common/identifiers.h"

#include <utility>

namespace {

constexpr const char* BASE_UUID_SUFFIX = "-0000-1000-8000-00805f9b34fb";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool all_hex(const std::string& text, size_t from, size_t count) {
    // Lets callers test a range without checking the length first.
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (hex_value(text[i]) < 0) return false;
    return true;
}

std::string with_case(std::string text, bool upper) {
    for (char& c : text) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool has_hex_prefix(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

bool bt_address_valid(const std::string& text) {
    if (text.size() != 17) return false;
    // Visits the pairs at 0, 3, up to 15; the last has no colon after it.
    for (size_t i = 0; i < 17; i += 3)
        if (!all_hex(text, i, 2) || (i + 2 < 17 && text[i + 2] != ':')) return false;
    return true;
}

std::string bt_address_upper(const std::string& text) { return with_case(text, true); }

std::string bt_uuid_normalize(const std::string& text) {
    const std::string digits = has_hex_prefix(text) ? text.substr(2) : text;
    // Four digits are padded to eight: "2A37" becomes "00002a37" before the suffix.
    if ((digits.size() == 4 || digits.size() == 8) && all_hex(digits, 0, digits.size()))
        return with_case(std::string(8 - digits.size(), '0') + digits, false) + BASE_UUID_SUFFIX;
    // 8-4-4-4-12 hex digits.
    if (text.size() == 36 && all_hex(text, 0, 8) && text[8] == '-' && all_hex(text, 9, 4) &&
        text[13] == '-' && all_hex(text, 14, 4) && text[18] == '-' && all_hex(text, 19, 4) &&
        text[23] == '-' && all_hex(text, 24, 12))
        return with_case(text, false);
    return {};
}

std::string bt_uuid_expand(const std::string& text) {
    std::string full = bt_uuid_normalize(text);
    return full.empty() ? text : full;
}

std::string bt_uuid_short(const char* uuid) {
    const std::string text = uuid ? uuid : "";
    // The comparison is case-sensitive, so an upper-case suffix gives an empty result.
    if (text.size() == 36 && text.compare(8, std::string::npos, BASE_UUID_SUFFIX) == 0)
        return text.compare(0, 4, "0000") == 0 ? text.substr(4, 4) : text.substr(0, 8);
    return {};
}

bt_value_spelling bt_value_split(const std::string& word) {
    // Only the prefix is judged here: "0xzz" counts as hex, and bt_hex_decode rejects its digits.
    if (has_hex_prefix(word)) return {true, word.substr(2)};
    if (word.rfind("hex:", 0) == 0) return {true, word.substr(4)};
    if (word.rfind("text:", 0) == 0) return {false, word.substr(5)};
    return {false, word};
}

bool bt_hex_decode(const std::string& digits, std::vector<uint8_t>* bytes, std::string* reason) {
    if (digits.size() % 2 != 0) {
        *reason = "hex value with an odd number of digits";
        return false;
    }
    // Filled separately, so the caller's vector is unchanged on failure.
    std::vector<uint8_t> decoded;
    decoded.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int high = hex_value(digits[i]), low = hex_value(digits[i + 1]);
        if (high < 0 || low < 0) {
            *reason = "hex value with a character that is not a hex digit";
            return false;
        }
        decoded.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    *bytes = std::move(decoded);
    return true;
}
