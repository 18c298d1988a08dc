#include "api/api_devices.h"

#include <mutex>
#include <unordered_map>

#include "api/api_reply.h"
#include "bus/adapter_scope.h"
#include "bus/bus.h"
#include "bus/bus_state.h"
#include "bus/catch_up.h"
#include "bus/registry.h"
#include "bus/variant_map.h"
#include "common/command_table.h"
#include "common/result_codes.h"
#include "decoding/advert_decoded.h"
#include "device/btctl.h"
#include "keeper/keeper.h"

namespace {

// How long a listing waits for the main loop to take the signals that came before it. The main
// loop answers in microseconds unless it is in a bus call of its own; the listing then shows
// the copy as it is.
constexpr int CATCH_UP_MS = 500;

void set_string(reply_record& record, const char* name, const property_map& properties, const char* key) {
    record.set(name, property_string(properties, key));
}

void set_strv(reply_record& record, const char* name, const property_map& properties, const char* key) {
    g_autofree const gchar** texts = nullptr;
    if (GVariant* value = property_typed(properties, key, "as")) texts = g_variant_get_strv(value, nullptr);
    record.set_strv(name, texts);
}

// A dictionary of advertising data as a JSON object of hex strings ({} when absent).
void set_data_map(reply_record& record, const char* name, const property_map& properties, const char* key) {
    text_entries entries;
    if (GVariant* value = properties.get(key)) variant_dict_entries(value, &entries);
    JsonObject* object = json_object_new();
    for (const auto& [entry, text] : entries) json_object_set_string_member(object, entry.c_str(), text.c_str());
    record.set_object(name, object);
}

void set_int16(reply_record& record, const char* name, const property_map& properties, const char* key) {
    if (GVariant* value = property_typed(properties, key, "n"))
        record.set(name, static_cast<gint64>(g_variant_get_int16(value)));
    else
        record.set(name, static_cast<const char*>(nullptr));
}

std::string device_log_line(const property_map& device) {
    return device_fields_line(property_string(device, "Address"), property_string(device, "Alias"),
                              property_bool(device, "Paired"), property_bool(device, "Connected"));
}

void fill_record(reply_record& record, const copied_device& copied, bool kept, bool decoded = false);

// Scripts list again and again, and between two listings few devices change: each device's
// log line and rendered records are kept with the property maps they were made from. A map is
// never changed once published (a change swaps in a new one), so the same maps (and the same
// kept flag) give the same record. The maps are only watched (weakly), so that one replaced
// since is freed at once; its control block outlives it, so a new map never takes its address.
// Entries of devices no longer listed are dropped.
using watched_properties = std::weak_ptr<const property_map>;

bool same_map(const watched_properties& watched, const shared_properties& now) {
    return !watched.owner_before(now) && !now.owner_before(watched);
}

struct rendered_device {
    watched_properties device;
    watched_properties battery;
    bool kept = false;
    uint64_t listing = 0;  // the last listing that had the device
    std::string log_line;
    std::string json;  // each form is rendered when a listing first asks for it
    std::string text;
};
std::mutex rendered_mutex;
std::unordered_map<std::string, rendered_device> rendered_devices;
uint64_t listings = 0;

int no_such_device(const std::string& address) {
    g_print("failed to find device\n");
    if (reply_sink* sink = reply_active()) sink->message(("no device " + address.substr(0, 64)).c_str());
    return VELMAR_BLUETOOTH_UNKNOW_ERR;
}

}  // namespace

void device_record_fill(reply_record& record, const copied_device& copied) {
    fill_record(record, copied, keeper_is_kept(property_string(*copied.device, "Address")));
}

namespace {

void fill_record(reply_record& record, const copied_device& copied, bool kept, bool decoded) {
    const property_map& device = *copied.device;
    set_string(record, "address", device, "Address");
    set_string(record, "address_type", device, "AddressType");
    set_string(record, "alias", device, "Alias");
    set_string(record, "name", device, "Name");
    record.set("paired", property_bool(device, "Paired"))
        .set("connected", property_bool(device, "Connected"))
        .set("trusted", property_bool(device, "Trusted"))
        .set("bonded", property_bool(device, "Bonded"));
    set_int16(record, "rssi", device, "RSSI");
    set_int16(record, "tx_power", device, "TxPower");
    set_strv(record, "uuids", device, "UUIDs");
    record.set("kept", kept);
    set_data_map(record, "manufacturer_data", device, "ManufacturerData");
    set_data_map(record, "service_data", device, "ServiceData");
    GVariant* percentage = copied.battery ? property_typed(*copied.battery, "Percentage", "y") : nullptr;
    if (percentage)
        record.set("battery", static_cast<gint64>(g_variant_get_byte(percentage)));
    else
        record.set("battery", static_cast<const char*>(nullptr));
    record.set("path", copied.path.c_str());
    record.set("adapter", adapter_name_of(copied.path.c_str()).c_str());
    // Asked for only (decoded=1): records stay as they were for every other caller.
    if (decoded) {
        decoded_advert result;
        if (advert_decode_device(device, &result)) record.set_object("decoded", advert_decoded_object(result));
    }
}

// Waits for the signals that came before the request: with the barrier started as its
// connection was taken, or one started now.
void catch_up_with(const api_request& request) {
    catch_up_wait(request.catch_up ? request.catch_up : catch_up_start(), CATCH_UP_MS);
}

}  // namespace

bool api_answers_from_copy(const std::string& cmd) {
    const command_row* row = command_find(cmd);
    return row && row->turn == command_turn_use::reads_copy;
}

int api_list_devices(const api_request& request) {
    catch_up_with(request);
    reply_sink* sink = reply_active();
    // One write of the listing's log lines: a line per device, each printed whole.
    std::string log;
    {
        std::lock_guard lock(rendered_mutex);
        const uint64_t listing = ++listings;
        for (const copied_device& device : object_copy_devices()) {
            const bool kept = keeper_is_kept(property_string(*device.device, "Address"));
            rendered_device& entry = rendered_devices[device.path];
            // A new entry watches no map, and a device always has one: it is filled here too.
            if (!same_map(entry.device, device.device) || !same_map(entry.battery, device.battery) ||
                entry.kept != kept)
                entry = rendered_device{device.device, device.battery, kept, 0, device_log_line(*device.device), {}, {}};
            entry.listing = listing;
            log += entry.log_line;
            if (!sink) continue;
            if (request.decoded) {  // not kept: the keys' results are not worth holding
                reply_record record("device");
                fill_record(record, device, kept, true);
                sink->data_rendered(render_data(record, sink->json()));
                continue;
            }
            std::string& rendered = sink->json() ? entry.json : entry.text;
            if (rendered.empty()) {
                reply_record record("device");
                fill_record(record, device, kept);
                rendered = render_data(record, sink->json());
            }
            sink->data_rendered(rendered);
        }
        std::erase_if(rendered_devices, [listing](const auto& item) { return item.second.listing != listing; });
    }
    if (!log.empty()) g_print("%s", log.c_str());
    return VELMAR_BLUETOOTH_SUCCESS;
}

int api_show_from_copy(const api_request& request) {
    catch_up_with(request);
    if (!request.device.empty()) {
        copied_device device;
        if (!object_copy_device(request.device, &device)) return no_such_device(request.device);
        reply_sink* sink = reply_active();
        if (!sink) return VELMAR_BLUETOOTH_SUCCESS;
        const bool kept = keeper_is_kept(property_string(*device.device, "Address"));
        // The record a listing rendered from the same maps, if there is one (a show adds none:
        // only a listing knows which devices have gone).
        if (!request.decoded) {
            std::lock_guard lock(rendered_mutex);
            auto at = rendered_devices.find(device.path);
            if (at != rendered_devices.end() && same_map(at->second.device, device.device) &&
                same_map(at->second.battery, device.battery) && at->second.kept == kept) {
                const std::string& rendered = sink->json() ? at->second.json : at->second.text;
                if (!rendered.empty()) {
                    sink->data_rendered(rendered);
                    return VELMAR_BLUETOOTH_SUCCESS;
                }
            }
        }
        reply_record record("device");
        fill_record(record, device, kept, request.decoded);
        reply_data(record);
        return VELMAR_BLUETOOTH_SUCCESS;
    }
    const gchar* adapter = m_adapter.load();
    const shared_properties properties = adapter ? object_copy_adapter(adapter) : nullptr;
    // Not in the copy yet (start-up has not read BlueZ's objects): ask BlueZ.
    if (!properties) return btctl_show(m_connection);
    if (!reply_active()) return VELMAR_BLUETOOTH_SUCCESS;
    g_autoptr(GVariant) dict = g_variant_ref_sink(properties->dict());
    btctl_reply_adapter(dict, adapter);
    return VELMAR_BLUETOOTH_SUCCESS;
}

std::string battery_level_hint(const std::string& uuid, const std::string& address) {
    static constexpr const char BATTERY_LEVEL[] = "00002a19-0000-1000-8000-00805f9b34fb";
    if (g_ascii_strcasecmp(uuid.c_str(), BATTERY_LEVEL) != 0 && g_ascii_strcasecmp(uuid.c_str(), "2a19") != 0 &&
        g_ascii_strcasecmp(uuid.c_str(), "0x2a19") != 0)
        return "";
    copied_device device;
    bool found = false;
    if (!address.empty()) {
        found = object_copy_device(address, &device);
    } else {
        for (const copied_device& candidate : object_copy_devices())
            if (property_bool(*candidate.device, "Connected")) {
                device = candidate;
                found = true;
                break;
            }
    }
    if (!found || !device.battery) return "";
    std::string hint = "BlueZ serves this device's Battery Level as org.bluez.Battery1, not as a characteristic";
    if (GVariant* percentage = property_typed(*device.battery, "Percentage", "y"))
        hint += ": battery " + std::to_string(g_variant_get_byte(percentage)) + "%";
    hint += " (see the device record's battery, the battery event)";
    return hint;
}
