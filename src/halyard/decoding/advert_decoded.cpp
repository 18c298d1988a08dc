#include "decoding/advert_decoded.h"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "bus/object_copy.h"

namespace {

using device_key = std::array<uint8_t, BTHOME_KEY_SIZE>;

// Filled once at start-up, before the main loop runs, and only read afterwards.
std::map<std::string, device_key, std::less<>>& keys() {
    static std::map<std::string, device_key, std::less<>> table;
    return table;
}

const uint8_t* key_of(std::string_view address) {
    char upper[18];
    if (address.size() != 17) return nullptr;
    for (size_t i = 0; i < 17; ++i) upper[i] = g_ascii_toupper(address[i]);
    auto at = keys().find(std::string_view(upper, 17));
    return at == keys().end() ? nullptr : at->second.data();
}

bool parse_key(const char* text, device_key* key) {
    if (strlen(text) != 2 * BTHOME_KEY_SIZE) return false;
    for (size_t i = 0; i < BTHOME_KEY_SIZE; ++i) {
        const int high = g_ascii_xdigit_value(text[2 * i]), low = g_ascii_xdigit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        (*key)[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// The bytes of a data dictionary's value (a variant holding ay); empty for anything else. The
// view points into `holder`, which the caller keeps.
std::string_view entry_bytes(GVariant* boxed, GVariant** holder) {
    *holder = g_variant_get_variant(boxed);
    if (!g_variant_is_of_type(*holder, G_VARIANT_TYPE_BYTESTRING)) return {};
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(*holder, &size, 1);
    return {static_cast<const char*>(data), size};
}

struct variant_unref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using owned_variant = std::unique_ptr<GVariant, variant_unref>;

}  // namespace

bool advert_keys_load(const char* path, std::string* error) {
    g_autoptr(JsonParser) parser = json_parser_new();
    g_autoptr(GError) failure = nullptr;
    if (!json_parser_load_from_file(parser, path, &failure)) {
        *error = std::string("cannot read the keys file: ") + failure->message;
        return false;
    }
    JsonNode* root = json_parser_get_root(parser);
    if (!root || !JSON_NODE_HOLDS_OBJECT(root)) {
        *error = "the keys file must hold one JSON object of addresses and keys";
        return false;
    }
    std::map<std::string, device_key, std::less<>> loaded;
    g_autoptr(GList) members = json_object_get_members(json_node_get_object(root));
    for (GList* item = members; item; item = item->next) {
        const char* address = static_cast<const char*>(item->data);
        uint8_t mac[6];
        if (!decoder_address(address, mac)) {
            g_autofree gchar* shown = g_strescape(address, nullptr);
            *error = std::string("the keys file names ") + shown + ", which is no device address";
            return false;
        }
        JsonNode* value = json_object_get_member(json_node_get_object(root), address);
        device_key key;
        if (!JSON_NODE_HOLDS_VALUE(value) || json_node_get_value_type(value) != G_TYPE_STRING ||
            !parse_key(json_node_get_string(value), &key)) {
            // The key itself is never repeated: it is a secret.
            *error = std::string("the key of ") + address + " in the keys file is not 32 hex digits";
            return false;
        }
        g_autofree gchar* upper = g_ascii_strup(address, -1);
        loaded[upper] = key;
    }
    struct stat status;
    if (stat(path, &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)))
        g_print("keys file %s: readable by others than its owner; its keys are secrets (chmod 600)\n", path);
    keys() = std::move(loaded);
    return true;
}

size_t advert_keys_count() { return keys().size(); }

bool advert_decode_device(const property_map& device, decoded_advert* out) {
    advert_frames frames;
    if (const char* address = property_string(device, "Address")) frames.address = address;
    std::vector<owned_variant> held;  // the values the views point into
    if (GVariant* data = property_typed(device, "ManufacturerData", "a{qv}")) {
        GVariantIter iter;
        g_variant_iter_init(&iter, data);
        guint16 company;
        GVariant* boxed;
        while (g_variant_iter_next(&iter, "{q@v}", &company, &boxed)) {
            owned_variant box(boxed);
            GVariant* holder = nullptr;
            const std::string_view bytes = entry_bytes(boxed, &holder);
            held.emplace_back(holder);
            frames.manufacturer.emplace_back(company, bytes);
        }
    }
    if (GVariant* data = property_typed(device, "ServiceData", "a{sv}")) {
        GVariantIter iter;
        g_variant_iter_init(&iter, data);
        const gchar* uuid;
        GVariant* boxed;
        while (g_variant_iter_next(&iter, "{&s@v}", &uuid, &boxed)) {
            owned_variant box(boxed);
            GVariant* holder = nullptr;
            const std::string_view bytes = entry_bytes(boxed, &holder);
            held.emplace_back(holder);
            frames.service.emplace_back(uuid, bytes);
        }
    }
    if (frames.manufacturer.empty() && frames.service.empty()) {
        *out = decoded_advert{};
        return false;
    }
    return decode_advert(frames, key_of, out);
}

JsonObject* advert_decoded_object(const decoded_advert& decoded) {
    JsonObject* object = json_object_new();
    json_object_set_string_member(object, "format", decoded.format.c_str());
    if (decoded.format == "bthome") json_object_set_boolean_member(object, "encrypted", decoded.encrypted);
    for (const measurement& m : decoded.measurements) {
        JsonObject* entry = json_object_new();
        switch (m.kind) {
        case measurement::type::number:
            if (m.decimals == 0 && std::fabs(m.value) < 9e15)
                json_object_set_int_member(entry, "value", static_cast<gint64>(m.value));
            else
                json_object_set_double_member(entry, "value", m.value);
            if (m.unit) json_object_set_string_member(entry, "unit", m.unit);
            break;
        case measurement::type::text: {
            // BTHome's text object is the device's own bytes.
            g_autofree gchar* valid = g_utf8_make_valid(m.text.data(), static_cast<gssize>(m.text.size()));
            json_object_set_string_member(entry, "value", valid);
            break;
        }
        case measurement::type::flag: json_object_set_boolean_member(entry, "value", m.flag); break;
        }
        json_object_set_object_member(object, m.name.c_str(), entry);
    }
    if (!decoded.error.empty()) json_object_set_string_member(object, "decode_error", decoded.error.c_str());
    return object;
}

std::string advert_decoded_text(const decoded_advert& decoded) {
    std::string text = "format=" + decoded.format;
    for (const measurement& m : decoded.measurements) {
        text += "," + m.name + "=";
        switch (m.kind) {
        case measurement::type::number: text += measurement_number_text(m); break;
        case measurement::type::text: text += m.text; break;
        case measurement::type::flag: text += m.flag ? "true" : "false"; break;
        }
    }
    if (!decoded.error.empty()) text += ",decode_error=" + decoded.error;
    return text;
}
