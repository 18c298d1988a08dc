// The daemon's events from BlueZ: its objects and their changes turned into device, adapter
// and notify events, with what later events name (a device path's address, an attribute
// path's UUID). The GATT server's events (events_gatt_server), the Serial Port's (events_spp),
// a read's own echo (events_read_echo) and the state readers (event_state_readers) are
// modules of their own; daemon_events_internal.h is what they share.
#include "events/daemon_events.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "bus/adapter_scope.h"
#include "bus/bus.h"
#include "bus/object_copy.h"
#include "bus/registry.h"
#include "bus/sparse_table.h"
#include "bus/variant_map.h"
#include "decoding/advert_decoded.h"
#include "events/daemon_events_internal.h"
#include "events/event_hub.h"
#include "events/event_states.h"

namespace {

// What later events name: a device path's address, an attribute path's UUID. Written by the
// main loop, read by the command threads too.
std::mutex names_mutex;
std::unordered_map<std::string, std::string> device_addresses;
// The addresses of the owners gone, only for the device-removed events that the next owner's
// object list brings for the devices it lacks; no other event names a gone owner's device.
std::unordered_map<std::string, std::string> gone_owner_addresses;
std::unordered_map<std::string, std::string> attribute_uuids;

void learn(const gchar* path, const gchar* interface, GVariant* properties) {
    if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
        const std::string address = event_string_entry(properties, "Address");
        if (address.empty()) return;
        std::lock_guard lock(names_mutex);
        device_addresses[path] = address;
    } else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0 ||
               g_strcmp0(interface, DESCRIPTOR_IFACE) == 0) {
        bool notifying = false;
        if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0 && event_bool_entry(properties, "Notifying", &notifying))
            read_echo_set_notifying(path, notifying);
        const std::string uuid = event_string_entry(properties, "UUID");
        if (uuid.empty()) return;
        std::lock_guard lock(names_mutex);
        attribute_uuids[path] = uuid;
    }
}

void forget_names() {
    std::lock_guard lock(names_mutex);
    gone_owner_addresses.merge(device_addresses);
    device_addresses.clear();
    attribute_uuids.clear();
    shrink_when_sparse(device_addresses);
    shrink_when_sparse(attribute_uuids);
    read_echo_forget_all();
}

// Atomic so that it can be switched in one thread while publish_copy_change reads it in another,
// with no lock.
std::atomic<bool> duplicates_reported{false};

// A property value as the field `name`: booleans, numbers, texts, byte arrays and lists of
// texts as such, anything else in the GVariant text form.
void add_value(event& e, const char* name, GVariant* value) {
    // The tests go by exact GVariant type, and the first that fits wins. A type without a branch,
    // a double for instance, ends in the printed text form, so the field is present whatever BlueZ
    // sends.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        e.boolean(name, g_variant_get_boolean(value));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        e.text(name, g_variant_get_string(value, nullptr));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE)) {
        e.number(name, g_variant_get_byte(value));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT16)) {
        e.number(name, g_variant_get_int16(value));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT16)) {
        e.number(name, g_variant_get_uint16(value));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
        e.number(name, g_variant_get_int32(value));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        e.number(name, g_variant_get_uint32(value));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) {
        e.number(name, g_variant_get_int64(value));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64) &&
               g_variant_get_uint64(value) <= static_cast<guint64>(G_MAXINT64)) {
        // Event numbers are signed 64-bit. 9223372036854775807 still fits; one more would turn
        // negative in the cast, so the test above refuses it and the value goes on to the later
        // branches.
        e.number(name, static_cast<int64_t>(g_variant_get_uint64(value)));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY) ||
               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
        std::vector<std::string> items;
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const gchar* item;
        // The format must name the element type exactly, as GVariant does not take "&s" for object
        // paths. The & borrows the string from `value`, so nothing is freed here, and emplace_back
        // makes the copy that outlives it.
        while (g_variant_iter_next(&iter, g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY) ? "&s" : "&o", &item))
            items.emplace_back(item);
        e.strings(name, std::move(items));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
        gsize length = 0;
        const void* bytes = g_variant_get_fixed_array(value, &length, 1);
        e.bytes(name, bytes, length);
    } else if (text_entries entries; variant_dict_entries(value, &entries)) {
        // ManufacturerData, ServiceData, AdvertisingData: byte values as hex, by key.
        e.map(name, std::move(entries));
    } else {
        g_autofree gchar* text = g_variant_print(value, FALSE);
        e.text(name, text);
    }
}

void device_added(const gchar* path, GVariant* properties) {
    event e("device-added");
    e.text("address", event_or_null(event_string_entry(properties, "Address")));
    const std::string alias = event_string_entry(properties, "Alias");
    e.text("alias", event_or_null(alias));
    g_autoptr(GVariant) rssi = g_variant_lookup_value(properties, "RSSI", G_VARIANT_TYPE_INT16);
    if (rssi)
        e.number("rssi", g_variant_get_int16(rssi));
    else
        e.text("rssi", nullptr);
    e.text("path", path).text("adapter", adapter_name_of(path).c_str());
    event_publish(std::move(e));
}

// One event per property, so a signal that changes Powered and Discoverable gives two. The
// iterator is used up by the loop.
void adapter_changed(const gchar* path, GVariantIter* changed) {
    if (!event_hub_wants("adapter-changed")) return;
    const gchar* key;
    GVariant* raw;
    while (g_variant_iter_next(changed, "{&sv}", &key, &raw)) {
        // "{&sv}" lends the key but hands over a new reference to the value; taking it into an
        // autoptr releases it in each round, on `continue` as well. The other loops over changed
        // properties do the same.
        g_autoptr(GVariant) value = raw;
        event e("adapter-changed");
        e.text("adapter", path).text("property", key);
        add_value(e, "value", value);
        event_publish(std::move(e));
    }
}

void device_changed(const gchar* path, GVariantIter* changed) {
    // Every advertising report is a change of the device: its events are built only when
    // someone takes them.
    const bool changes = event_hub_wants("device-changed");
    const bool connections = event_hub_wants("connected") || event_hub_wants("disconnected");
    if (!changes && !connections) return;
    const std::string address = event_address_of(path);
    const std::string adapter = adapter_name_of(path);
    const gchar* key;
    GVariant* raw;
    while (g_variant_iter_next(changed, "{&sv}", &key, &raw)) {
        g_autoptr(GVariant) value = raw;
        if (changes) {
            event e("device-changed");
            e.text("address", event_or_null(address)).text("path", path).text("property", key);
            add_value(e, "value", value);
            e.text("adapter", adapter.c_str());
            event_publish(std::move(e));
        }
        if (connections && g_strcmp0(key, "Connected") == 0 &&
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
            event c(g_variant_get_boolean(value) ? "connected" : "disconnected");
            c.text("address", event_or_null(address)).text("path", path).text("adapter", adapter.c_str());
            event_publish(std::move(c));
        }
    }
}

// Runs whether or not anyone watches: the notifications' state is kept for later watchers.
void characteristic_changed(const gchar* path, GVariant* changed) {
    // Notifying first: one change may switch notifications on and carry a value.
    bool notifying = false;
    if (event_bool_entry(changed, "Notifying", &notifying)) read_echo_set_notifying(path, notifying);
    const bool watched = event_hub_active();
    const std::string address = watched ? event_address_of(path) : "";
    const std::string uuid = watched ? event_uuid_of(path) : "";
    GVariantIter iter;
    g_variant_iter_init(&iter, changed);
    const gchar* key;
    GVariant* raw;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
        g_autoptr(GVariant) value = raw;
        if (g_strcmp0(key, "Value") == 0) {
            if (!read_echo_is_notification(path, value) || !watched) continue;
            event e("notify");
            e.text("address", event_or_null(address)).text("path", path).text("uuid", event_or_null(uuid));
            event_add_bytes(e, "value", value);
            event_publish(std::move(e));
        } else if (g_strcmp0(key, "Notifying") == 0 && watched) {
            event e("notify-state");
            e.text("address", event_or_null(address)).text("path", path).text("uuid", event_or_null(uuid));
            e.boolean("notifying", g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                                       g_variant_get_boolean(value));
            event_publish(std::move(e));
        }
    }
}

// Whether the adapter that `device` belongs to is discovering, as the copy has it.
bool adapter_discovering(const property_map& device) {
    // A device without an Adapter property, or one whose adapter is not in the copy, counts as not
    // discovering, so no advert is published for it.
    GVariant* adapter = property_typed(device, "Adapter", "o");
    if (!adapter) return false;
    const shared_properties properties = object_copy_adapter(g_variant_get_string(adapter, nullptr));
    return properties && property_bool(*properties, "Discovering");
}

void add_int16(event& e, const char* name, const property_map& properties, const char* key) {
    if (GVariant* value = property_typed(properties, key, "n"))
        e.number(name, g_variant_get_int16(value));
    else
        e.text(name, nullptr);
}

// A missing property gives an empty map, not a null field.
void add_data_map(event& e, const char* name, const property_map& properties, const char* key) {
    text_entries entries;
    if (GVariant* value = properties.get(key)) variant_dict_entries(value, &entries);
    e.map(name, std::move(entries));
}

// One advertising report of `device`: what it advertises now, as the copy has it.
void publish_advert(const copied_device& device) {
    const property_map& properties = *device.device;
    event e("advert", 10);
    e.text("address", property_string(properties, "Address"));
    e.text("address_type", property_string(properties, "AddressType"));
    e.text("name", property_string(properties, "Name"));
    add_int16(e, "rssi", properties, "RSSI");
    add_int16(e, "tx_power", properties, "TxPower");
    std::vector<std::string> uuids;
    if (GVariant* list = property_typed(properties, "UUIDs", "as")) {
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        const gchar* uuid;
        while (g_variant_iter_next(&iter, "&s", &uuid)) uuids.emplace_back(uuid);
    }
    e.strings("uuids", std::move(uuids));
    add_data_map(e, "manufacturer_data", properties, "ManufacturerData");
    add_data_map(e, "service_data", properties, "ServiceData");
    e.text("path", device.path.c_str()).text("adapter", adapter_name_of(device.path.c_str()).c_str());
    // Decoded only while a watcher asks for it: the report path stays as it was for the others.
    if (event_hub_wants_decoded("advert")) {
        auto decoded = std::make_shared<decoded_advert>();
        if (advert_decode_device(properties, decoded.get())) e.decoded = std::move(decoded);
    }
    event_publish(std::move(e));
}

void publish_battery(const copied_device& device) {
    GVariant* percentage = device.battery ? property_typed(*device.battery, "Percentage", "y") : nullptr;
    event e("battery");
    e.text("address", property_string(*device.device, "Address"));
    if (percentage)
        e.number("battery", g_variant_get_byte(percentage));
    else
        e.text("battery", nullptr);
    e.text("path", device.path.c_str()).text("adapter", adapter_name_of(device.path.c_str()).c_str());
    event_publish(std::move(e));
}

// After the copy took a signal: an "advert" for a device's advertising report while its adapter
// discovers (each report with duplicates on, else only one that changed something), a
// "battery" for a changed Battery1.
void publish_copy_change() {
    // This is the change made by the last signal the copy took, so it has to be read in the
    // handling of that same signal. Example: a report that repeats known data has
    // advertising_reported set and advertising_changed clear, so it yields an advert only with
    // duplicates on.
    const copy_change& change = object_copy_last_change();
    if (!change.device) return;
    const bool advert = change.advertising_reported &&
                        (change.advertising_changed || scan_reports_duplicates()) && event_hub_wants("advert");
    const bool battery = change.battery_changed && event_hub_wants("battery");
    if (!advert && !battery) return;
    copied_device device;
    // Fetched only after the cheap tests above. The device may be absent from the copy, and then
    // there is nothing to describe.
    if (!object_copy_device_at(change.path, &device)) return;
    if (advert && adapter_discovering(*device.device)) publish_advert(device);
    if (battery) publish_battery(device);
}

}  // namespace

std::string event_string_entry(GVariant* dict, const char* key) {
    g_autoptr(GVariant) value = g_variant_lookup_value(dict, key, G_VARIANT_TYPE_STRING);
    return value ? g_variant_get_string(value, nullptr) : "";
}

bool event_bool_entry(GVariant* properties, const char* key, bool* value) {
    g_autoptr(GVariant) entry = g_variant_lookup_value(properties, key, G_VARIANT_TYPE_BOOLEAN);
    if (entry) *value = g_variant_get_boolean(entry);
    return entry != nullptr;
}

void event_add_bytes(event& e, const char* name, GVariant* value) {
    gsize length = 0;
    const void* bytes = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)
                            ? g_variant_get_fixed_array(value, &length, 1)
                            : nullptr;
    e.bytes(name, bytes, length);
}

// The address of the device that `path` is or lies under, or "" when it is not known.
std::string event_address_of(const std::string& path) {
    std::lock_guard lock(names_mutex);
    std::string prefix = path;
    for (;;) {
        auto found = device_addresses.find(prefix);
        if (found != device_addresses.end()) return found->second;
        const size_t slash = prefix.rfind('/');
        if (slash == std::string::npos || slash == 0) return "";
        prefix.resize(slash);
    }
}

std::string event_uuid_of(const std::string& path) {
    std::lock_guard lock(names_mutex);
    auto found = attribute_uuids.find(path);
    return found == attribute_uuids.end() ? "" : found->second;
}

void scan_set_reports_duplicates(bool on) { duplicates_reported.store(on); }
bool scan_reports_duplicates() { return duplicates_reported.load(); }

void events_objects_scanned(GVariant* reply) {
    // The type is checked first because the walk relies on this exact shape. A failed call's null
    // reply or one of another type teaches nothing and leaves the maps as they were.
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) return;
    for_each_managed_interface(
        reply, [](const gchar* path, const gchar* interface, GVariant* properties) {
            learn(path, interface, properties);
            return true;
        });
}

void events_interfaces_added(GVariant* parameters) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) return;
    const gchar* path;
    g_autoptr(GVariantIter) interfaces = nullptr;
    g_variant_get(parameters, "(&oa{sa{sv}})", &path, &interfaces);
    for_each_interface(interfaces, [path](const gchar* interface, GVariant* properties) {
        learn(path, interface, properties);
        if (event_hub_active() && g_strcmp0(interface, DEVICE_IFACE) == 0 && adapter_drives(path))
            device_added(path, properties);
        return true;
    });
    if (event_hub_active()) publish_copy_change();
}

void events_interfaces_removed(GVariant* parameters) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) return;
    const gchar* path;
    g_autoptr(GVariantIter) interfaces = nullptr;
    g_variant_get(parameters, "(&oas)", &path, &interfaces);
    const gchar* interface;
    while (g_variant_iter_next(interfaces, "&s", &interface)) {
        if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
            events_central_gone(path);
            std::string address;
            {
                std::lock_guard lock(names_mutex);
                auto found = device_addresses.find(path);
                if (found != device_addresses.end()) {
                    address = found->second;
                    device_addresses.erase(found);
                    shrink_when_sparse(device_addresses);
                } else if ((found = gone_owner_addresses.find(path)) != gone_owner_addresses.end()) {
                    address = found->second;
                    gone_owner_addresses.erase(found);
                }
            }
            if (!event_hub_active() || !adapter_drives(path)) continue;
            event e("device-removed");
            e.text("address", event_or_null(address)).text("path", path).text("adapter", adapter_name_of(path).c_str());
            event_publish(std::move(e));
        } else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0 ||
                   g_strcmp0(interface, DESCRIPTOR_IFACE) == 0) {
            {
                std::lock_guard lock(names_mutex);
                if (attribute_uuids.erase(path)) shrink_when_sparse(attribute_uuids);
            }
            read_echo_forget(path);
        }
    }
}

void events_properties_changed(const gchar* path, GVariant* parameters) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const properties_change change(parameters);
    const gchar* interface = change.interface();
    GVariant* changed_dict = change.changed();
    // Another adapter, its devices and their attributes are left alone: no event tells of them.
    if (!adapter_drives(path)) return;
    if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0) {
        characteristic_changed(path, changed_dict);
        return;
    }
    if (g_strcmp0(interface, DEVICE_IFACE) == 0) events_central_changed(path, changed_dict);
    if (!event_hub_active()) return;
    g_autoptr(GVariantIter) changed = g_variant_iter_new(changed_dict);
    if (g_strcmp0(interface, ADAPTER_IFACE) == 0)
        adapter_changed(path, changed);
    else if (g_strcmp0(interface, DEVICE_IFACE) == 0)
        device_changed(path, changed);
    publish_copy_change();
}

void events_advertisement(const gchar* path, bool registered) {
    if (!event_hub_active()) return;
    event e(registered ? "advertisement-registered" : "advertisement-released");
    e.text("path", path);
    event_publish(std::move(e));
}

void events_bluez_owner(const gchar* old_owner, const gchar* new_owner) {
    if (!event_hub_active()) return;
    // D-Bus gives an empty name where there is no owner. When one owner replaces another directly,
    // both parts run, and "bluez-gone" precedes "bluez-back".
    if (old_owner && old_owner[0]) {
        event e("bluez-gone");
        e.text("owner", old_owner);
        event_publish(std::move(e));
    }
    if (new_owner && new_owner[0]) {
        event e("bluez-back");
        e.text("owner", new_owner);
        event_publish(std::move(e));
    }
}

void events_bluez_reregistered(const char* what, const std::string& owner, bool ok,
                               const std::string& detail, gint64 elapsed_us, const gchar* adapter) {
    if (!event_hub_active()) return;
    event e("bluez-reregistered");
    e.text("what", what).text("owner", owner.c_str()).boolean("ok", ok);
    e.text("detail", detail.empty() ? nullptr : detail.c_str());
    e.number("elapsed_us", elapsed_us).text("adapter", adapter);
    event_publish(std::move(e));
}

void events_adapter_missing(const char* wanted, const std::string& owner) {
    if (!event_hub_active()) return;
    event e("adapter-missing");
    e.text("adapter", wanted).text("owner", owner.empty() ? nullptr : owner.c_str());
    event_publish(std::move(e));
}

void events_subscribe() {
    events_register_state_readers();
    bluez_owner_subscribe([](const gchar* old_owner, const gchar* new_owner) {
        // The owner's addresses and UUIDs go with it, as the registry's lists do, whether or
        // not it took its objects back first (a BlueZ that crashes does not).
        if (old_owner && old_owner[0]) forget_names();
        events_bluez_owner(old_owner, new_owner);
    });
    registry_observer observer;
    observer.interfaces_added = events_interfaces_added;
    observer.interfaces_removed = events_interfaces_removed;
    observer.properties_changed = events_properties_changed;
    observer.objects_listed = [](GVariant* managed_objects) {
        events_objects_scanned(managed_objects);
        // The devices gone were told before the list: their addresses are needed no longer.
        std::lock_guard lock(names_mutex);
        std::unordered_map<std::string, std::string>().swap(gone_owner_addresses);
    };
    registry_subscribe(observer);
}
