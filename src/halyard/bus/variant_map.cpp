/*
 * Flattens GVariant values and dictionaries into strings that own their text. The dictionary walk
 * formats each key by its type and passes each value to the text conversion, which unwraps nested
 * variants by calling itself and sends byte arrays to the hex writer.
 */
#include "bus/variant_map.h"

std::string bytes_hex(const void* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    const auto* data = static_cast<const unsigned char*>(bytes);
    std::string hex;
    hex.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 0xf];
    }
    return hex;
}

std::string variant_value_text(GVariant* value) {
    if (!value) return "";
    // Unwrapping comes first so that the byte array and string cases below also apply to boxed
    // values; a dictionary's values arrive here as variants.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        g_autoptr(GVariant) inner = g_variant_get_variant(value);
        return variant_value_text(inner);
    }
    // An empty array has length 0, so the hex loop reads nothing and the result is an empty
    // string.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
        gsize length = 0;
        const void* bytes = g_variant_get_fixed_array(value, &length, 1);
        return bytes_hex(bytes, length);
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return g_variant_get_string(value, nullptr);
    g_autofree gchar* text = g_variant_print(value, FALSE);
    return text;
}

bool variant_dict_entries(GVariant* value, text_entries* entries) {
    if (!value) return false;
    const bool by_company = g_variant_is_of_type(value, G_VARIANT_TYPE("a{qv}"));
    const bool by_type = g_variant_is_of_type(value, G_VARIANT_TYPE("a{yv}"));
    const bool by_uuid = g_variant_is_of_type(value, G_VARIANT_TYPE("a{sv}"));
    // The type is settled before the loop, so a refused value leaves `entries` untouched; accepted
    // ones are appended to whatever it already holds.
    if (!by_company && !by_type && !by_uuid) return false;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    GVariant* entry_raw;
    while ((entry_raw = g_variant_iter_next_value(&iter))) {
        g_autoptr(GVariant) entry = entry_raw;
        g_autoptr(GVariant) key = g_variant_get_child_value(entry, 0);
        g_autoptr(GVariant) data = g_variant_get_child_value(entry, 1);
        // Room for the longest key, "0x" and four digits, with its terminating zero: company 76
        // becomes "0x004c".
        char number[8];
        if (by_company)
            g_snprintf(number, sizeof number, "0x%04x", g_variant_get_uint16(key));
        else if (by_type)
            g_snprintf(number, sizeof number, "0x%02x", g_variant_get_byte(key));
        // The pair copies the key text, which matters because `key` and `number` end with this
        // pass of the loop.
        entries->emplace_back(by_uuid ? g_variant_get_string(key, nullptr) : number,
                              variant_value_text(data));
    }
    return true;
}
