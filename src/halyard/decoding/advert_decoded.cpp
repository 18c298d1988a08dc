/*
 * Turns the advertising data in the daemon's copy of a device into measurements, and those into a
 * JSON object or a line of text. At start-up the keys file is read into one table, which is
 * replaced only when the whole file is valid. For a device, its manufacturer and service data are
 * gathered as views into the copy's bytes and handed to decode_advert along with key_of, the way
 * to look up a key. The two formatting functions only read the result. The table has no lock, so
 * loading must be over before the first decode.
 */
#include "decoding/advert_decoded.h"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "bus/object_copy.h"
#include "common/identifiers.h"
#include "common/json_reader.h"

namespace {

using device_key = std::array<uint8_t, BTHOME_KEY_SIZE>;

// Filled once at start-up, before the main loop runs, and only read afterwards.
std::map<std::string, device_key, std::less<>>& keys() {
    // std::less<> lets find() take a string_view, so a lookup builds no std::string.
    static std::map<std::string, device_key, std::less<>> table;
    return table;
}

const uint8_t* key_of(std::string_view address) {
    // Seventeen characters are six pairs and five colons (6 * 2 + 5). The view passed to find()
    // carries its length, so upper needs no terminator. The pointer returned goes into the table
    // and is good only until the table is replaced.
    char upper[18];
    if (address.size() != 17) return nullptr;
    for (size_t i = 0; i < 17; ++i) upper[i] = g_ascii_toupper(address[i]);
    auto at = keys().find(std::string_view(upper, 17));
    return at == keys().end() ? nullptr : at->second.data();
}

bool parse_key(const char* text, device_key* key) {
    if (strlen(text) != 2 * BTHOME_KEY_SIZE) return false;
    // The length check above lets this loop read two characters for each byte without passing the
    // end. The high digit comes first: "2f" gives 2 << 4 | 15 = 47. A bad digit leaves the key
    // partly written, so the caller must drop it on false.
    for (size_t i = 0; i < BTHOME_KEY_SIZE; ++i) {
        const int high = g_ascii_xdigit_value(text[2 * i]), low = g_ascii_xdigit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        (*key)[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

struct variant_unref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using owned_variant = std::unique_ptr<GVariant, variant_unref>;

// The bytes of a data dictionary's value (a variant holding ay, taken over here); empty for
// anything else. The view points into the unboxed value, which goes to `held`, kept by the caller.
std::string_view entry_bytes(GVariant* boxed, std::vector<owned_variant>* held) {
    // box drops the outer variant on every return. The inner one is a reference of its own, so it
    // outlives box for as long as `held` keeps it.
    owned_variant box(boxed);
    GVariant* holder = g_variant_get_variant(boxed);
    held->emplace_back(holder);
    // g_variant_get_fixed_array may only be called on an array of fixed-size elements, so the type
    // is checked first.
    if (!g_variant_is_of_type(holder, G_VARIANT_TYPE_BYTESTRING)) return {};
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(holder, &size, 1);
    return {static_cast<const char*>(data), size};
}

// A fault without the value: a key is never shown.
json_fault key_fault(std::string path, std::string reason) {
    json_fault fault;
    fault.path = std::move(path);
    fault.reason = std::move(reason);
    return fault;
}

}  // namespace

// Works in two stages: each entry is checked and gathered in `loaded`, and the shared table is
// touched only at the end. A bad entry is noted and skipped, so one run reports the faults of all
// entries. `faults` must come in empty, since a fault already in it makes the load fail.
bool advert_keys_load(const char* path, std::vector<json_fault>* faults) {
    json_document document;
    if (!json_read_file(path, &document, faults)) return false;
    if (!JSON_NODE_HOLDS_OBJECT(document.root())) {
        faults->push_back(key_fault("", std::string("must be an object of device addresses and keys, not ") +
                                   json_node_kind(document.root())));
        return false;
    }
    JsonObject* object = json_node_get_object(document.root());
    std::map<std::string, device_key, std::less<>> loaded;
    // The list is ours to free, but the names in it belong to the object, so `document` must
    // outlive the loop.
    g_autoptr(GList) members = json_object_get_members(object);
    for (GList* item = members; item; item = item->next) {
        const std::string address = static_cast<const char*>(item->data);
        const std::string where = json_path_entry("", address);
        if (!bt_address_valid(address)) {
            faults->push_back(key_fault(where, "not a device address (XX:XX:XX:XX:XX:XX)"));
            continue;
        }
        JsonNode* value = json_object_get_member(object, address.c_str());
        device_key key;
        // The value is never shown: a key is a secret.
        if (!JSON_NODE_HOLDS_VALUE(value) || json_node_get_value_type(value) != G_TYPE_STRING ||
            !parse_key(json_node_get_string(value), &key)) {
            faults->push_back(key_fault(where, "a key is 32 hex digits (16 bytes)"));
            continue;
        }
        // emplace refuses an address that is already there. Because the upper-case form is stored,
        // two spellings that differ only in a5 and A5 count as the same address.
        if (!loaded.emplace(bt_address_upper(address), key).second)
            faults->push_back(key_fault(where, "the same address is given twice"));
    }
    if (!faults->empty()) return false;
    struct stat status;
    // Any permission bit for group or others triggers the notice: mode 0640 leaves 0040 after the
    // mask, 0600 leaves 0. It is only a notice, and the keys are loaded all the same.
    if (stat(path, &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)))
        g_print("keys file %s: readable by others than its owner; its keys are secrets (chmod 600)\n", path);
    keys() = std::move(loaded);
    return true;
}

size_t advert_keys_count() { return keys().size(); }

bool advert_decode_device(const property_map& device, decoded_advert* out) {
    advert_frames frames;
    if (const char* address = property_string(device, "Address")) frames.address = address;
    // Must live until decode_advert returns. Growing the vector moves the pointers, not the
    // variants, so views taken earlier stay good.
    std::vector<owned_variant> held;  // the values the views point into
    if (GVariant* data = property_typed(device, "ManufacturerData", "a{qv}")) {
        GVariantIter iter;
        g_variant_iter_init(&iter, data);
        guint16 company;
        GVariant* boxed;
        // "@v" hands out a reference that we own, and entry_bytes takes it over, so nothing is
        // released here.
        while (g_variant_iter_next(&iter, "{q@v}", &company, &boxed)) {
            frames.manufacturer.emplace_back(company, entry_bytes(boxed, &held));
        }
    }
    if (GVariant* data = property_typed(device, "ServiceData", "a{sv}")) {
        GVariantIter iter;
        g_variant_iter_init(&iter, data);
        const gchar* uuid;
        GVariant* boxed;
        // "&s" lends a string that belongs to the dictionary, so only the boxed value has to be
        // released.
        while (g_variant_iter_next(&iter, "{&s@v}", &uuid, &boxed)) {
            frames.service.emplace_back(uuid, entry_bytes(boxed, &held));
        }
    }
    // `out` is reset here, so a caller that reuses it does not see the measurements of the device
    // before.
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
            // A whole number goes out as a JSON integer. The bound lies below 2^53 (about
            // 9.007e15), up to which a double holds every integer exactly, and far inside gint64,
            // so the cast loses nothing. A NaN fails the comparison and takes the double branch.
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
        // The object takes `entry` over, so it is not released here. A second measurement of the
        // same name would replace the first.
        json_object_set_object_member(object, m.name.c_str(), entry);
    }
    if (!decoded.error.empty()) json_object_set_string_member(object, "decode_error", decoded.error.c_str());
    return object;
}

std::string advert_decoded_text(const decoded_advert& decoded) {
    std::string text = "format=" + decoded.format;
    // Each part brings its own leading comma, so a result without measurements is just the format.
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
