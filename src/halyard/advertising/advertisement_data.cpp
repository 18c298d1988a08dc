// The advertisement's content. "advertise-set" runs on a command thread while the main loop
// answers BlueZ's GetAll from the same content, so both go through one mutex; neither holds
// it across a bus call.
#include "advertising/advertisement_data.h"

#include <mutex>
#include <optional>

#include "common/identifiers.h"
#include "gatt_server/gatt_file.h"

namespace {

std::mutex content_mutex;
// Unset until the first "advertise-set": the file's entry (if any) applies until then.
std::optional<gatt_file_advertisement> changed_content;

// The content in force; the caller holds content_mutex.
const gatt_file_advertisement* current() {
    // A run-time change hides the file's entry as a whole, which is why advertisement_set starts
    // from a copy of it. The pointer reaches into shared content, so it must not be used after the
    // lock is dropped.
    if (changed_content) return &*changed_content;
    const gatt_file_tree* tree = gatt_file_active();
    return tree && tree->advertisement ? &*tree->advertisement : nullptr;
}

GVariant* bytes_value(const gatt_bytes& bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

GVariant* uuid_list(const std::vector<std::string>& uuids) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (const std::string& uuid : uuids) g_variant_builder_add(&list, "s", uuid.c_str());
    return g_variant_builder_end(&list);
}

// On failure the reason quotes the text as given, followed by the parser's own explanation;
// `reason` is left alone on success.
bool value_of(const std::string& text, gatt_bytes* bytes, std::string* reason) {
    std::string why;
    if (gatt_value_parse(text, bytes, &why)) return true;
    *reason = "\"" + text + "\": " + why;
    return false;
}

// An empty result of the normalization marks text that is no UUID, so `uuid` is left empty on
// failure.
bool uuid_of(const std::string& text, std::string* uuid, std::string* reason) {
    *uuid = bt_uuid_normalize(text);
    if (!uuid->empty()) return true;
    *reason = "\"" + text + "\" is not a 16-, 32- or 128-bit UUID";
    return false;
}

}  // namespace

bool advertisement_has_content() {
    std::lock_guard lock(content_mutex);
    return current() != nullptr;
}

// Returns a copy made under the lock, so the caller can use it while another thread changes the
// content.
std::string advertisement_local_name() {
    std::lock_guard lock(content_mutex);
    const gatt_file_advertisement* content = current();
    return content && content->local_name ? *content->local_name : std::string();
}

// Adds nothing when there is no content; the caller then supplies the Type itself.
void advertisement_add_properties(GVariantBuilder* properties) {
    std::lock_guard lock(content_mutex);
    const gatt_file_advertisement* content = current();
    if (!content) return;
    g_variant_builder_add(properties, "{sv}", "Type", g_variant_new_string(content->type.c_str()));
    // Empty lists and maps are left out rather than sent as empty arrays, so "advertise-set" with
    // a key and no values takes that property out of the advertisement.
    if (!content->service_uuids.empty())
        g_variant_builder_add(properties, "{sv}", "ServiceUUIDs", uuid_list(content->service_uuids));
    if (!content->manufacturer_data.empty()) {
        GVariantBuilder data;
        g_variant_builder_init(&data, G_VARIANT_TYPE("a{qv}"));
        for (const auto& [id, bytes] : content->manufacturer_data)
            g_variant_builder_add(&data, "{qv}", id, bytes_value(bytes));
        g_variant_builder_add(properties, "{sv}", "ManufacturerData", g_variant_builder_end(&data));
    }
    if (!content->service_data.empty()) {
        GVariantBuilder data;
        g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
        for (const auto& [uuid, bytes] : content->service_data)
            g_variant_builder_add(&data, "{sv}", uuid.c_str(), bytes_value(bytes));
        g_variant_builder_add(properties, "{sv}", "ServiceData", g_variant_builder_end(&data));
    }
    // Presence is tested, not the value: an appearance of 0 is still sent, and so is a
    // Discoverable of false below.
    if (content->appearance)
        g_variant_builder_add(properties, "{sv}", "Appearance",
                              g_variant_new_uint16(*content->appearance));
    if (content->include_tx_power)
        g_variant_builder_add(properties, "{sv}", "Includes", uuid_list({"tx-power"}));
    if (content->discoverable)
        g_variant_builder_add(properties, "{sv}", "Discoverable",
                              g_variant_new_boolean(*content->discoverable));
}

// Builds the new value in a scratch entry without the lock, then copies the one named field into
// the content in force. A bad item anywhere in `values` returns before that copy, so no half of a
// change is seen by GetAll.
bool advertisement_set(const std::string& key, const std::vector<std::string>& values,
                       std::string* reason) {
    // Checked whole before anything changes.
    gatt_file_advertisement change;
    if (key == "local_name") {
        // One empty name passes these checks; advertisement_local_name then returns an empty
        // string, which stands for the adapter's alias.
        if (values.size() != 1) {
            *reason = "local_name takes one name";
            return false;
        }
        // As in the GATT file: what a packet can carry, and a text D-Bus can.
        if (values[0].size() > GATT_LOCAL_NAME_MAX ||
            !g_utf8_validate(values[0].data(), static_cast<gssize>(values[0].size()), nullptr)) {
            *reason = "local_name is UTF-8 text of at most " + std::to_string(GATT_LOCAL_NAME_MAX) +
                      " bytes, what an advertising packet has for a name";
            return false;
        }
        change.local_name = values[0];
    } else if (key == "manufacturer_data" || key == "service_data") {
        // No values at all count as zero pairs: the loop does not run and the key ends up with an
        // empty map.
        if (values.size() % 2 != 0) {
            *reason = key + " takes pairs of " +
                      (key == "service_data" ? "UUID VALUE" : "COMPANY-ID VALUE");
            return false;
        }
        // Each pair is the identifier at i and its data at i + 1, so four values give two entries.
        for (size_t i = 0; i < values.size(); i += 2) {
            gatt_bytes bytes;
            if (!value_of(values[i + 1], &bytes, reason)) return false;
            if (key == "service_data") {
                std::string uuid;
                if (!uuid_of(values[i], &uuid, reason)) return false;
                // The key is the normalized UUID, so two spellings that normalize alike share one
                // entry. As with a repeated company identifier below, the last pair wins.
                change.service_data[uuid] = bytes;
            } else {
                uint16_t id = 0;
                if (!gatt_company_id_parse(values[i].c_str(), &id)) {
                    *reason = "\"" + values[i] + "\" is not a company identifier (0 to 0xffff)";
                    return false;
                }
                change.manufacturer_data[id] = bytes;
            }
        }
    } else if (key == "service_uuids") {
        for (const std::string& text : values) {
            std::string uuid;
            if (!uuid_of(text, &uuid, reason)) return false;
            // Unlike the maps, the list keeps the given order and any repeated UUID.
            change.service_uuids.push_back(uuid);
        }
    } else {
        *reason = "unknown key \"" + key +
                  "\" (local_name, manufacturer_data, service_data, service_uuids)";
        return false;
    }
    std::lock_guard lock(content_mutex);
    // The first change copies the file's entry, so setting only local_name keeps the file's
    // service UUIDs and other fields. Later changes build on that copy. Without a file entry the
    // defaults of gatt_file_advertisement are the base. `changed_content` is unset here, so
    // current() can only give the file's entry or null.
    if (!changed_content) {
        const gatt_file_advertisement* base = current();
        changed_content = base ? *base : gatt_file_advertisement{};
    }
    // Only the named field is replaced, and as a whole: new manufacturer data does not merge with
    // the old.
    if (key == "local_name")
        changed_content->local_name = change.local_name;
    else if (key == "manufacturer_data")
        changed_content->manufacturer_data = change.manufacturer_data;
    else if (key == "service_data")
        changed_content->service_data = change.service_data;
    else
        changed_content->service_uuids = change.service_uuids;
    return true;
}
