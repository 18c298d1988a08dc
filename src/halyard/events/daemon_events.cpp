#include "events/daemon_events.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "bus/bus.h"
#include "bus/bus_state.h"
#include "bus/object_copy.h"
#include "bus/registry.h"
#include "bus/sparse_table.h"
#include "bus/variant_map.h"
#include "common/identifiers.h"
#include "decoding/advert_decoded.h"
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

// The SPP peers, by side, as their connections were opened.
std::mutex spp_mutex;
std::string spp_peer[2];

std::string string_entry(GVariant* dict, const char* key) {
    g_autoptr(GVariant) value = g_variant_lookup_value(dict, key, G_VARIANT_TYPE_STRING);
    return value ? g_variant_get_string(value, nullptr) : "";
}

// The characteristics whose notifications are on, as BlueZ says (Notifying): a change of their
// Value is a notification; BlueZ changes Value on a read too, which is no notification.
std::unordered_set<std::string> notifying_characteristics;  // under names_mutex

// The reads of ble-read in flight or just answered, per characteristic: the Value change that
// the read itself causes is told by the read event alone. BlueZ may signal the change before
// or after its reply, so a read counts while it runs and its value for a moment after.
struct own_read {
    int in_flight = 0;
    std::string value;
    gint64 until_us = 0;
};
std::unordered_map<std::string, own_read> own_reads;  // under names_mutex
// The centrals seen using the daemon's own attributes (device path to the MTU BlueZ gave, 0 for
// none), until BlueZ reports them disconnected. Under names_mutex.
std::unordered_map<std::string, int> server_centrals;
constexpr gint64 OWN_READ_AFTER_US = 2 * G_USEC_PER_SEC;

void set_notifying(const gchar* path, bool on) {
    std::lock_guard lock(names_mutex);
    if (on)
        notifying_characteristics.insert(path);
    else if (notifying_characteristics.erase(path))
        shrink_when_sparse(notifying_characteristics);
}

bool bool_entry(GVariant* properties, const char* key, bool* value) {
    g_autoptr(GVariant) entry = g_variant_lookup_value(properties, key, G_VARIANT_TYPE_BOOLEAN);
    if (entry) *value = g_variant_get_boolean(entry);
    return entry != nullptr;
}

// True when a Value change of `path` to `bytes` is a notification.
bool notification(const gchar* path, GVariant* bytes) {
    std::lock_guard lock(names_mutex);
    if (!notifying_characteristics.count(path)) return false;
    auto read = own_reads.find(path);
    if (read == own_reads.end()) return true;
    if (read->second.in_flight > 0) return false;
    gsize length = 0;
    const void* data = g_variant_is_of_type(bytes, G_VARIANT_TYPE_BYTESTRING)
                           ? g_variant_get_fixed_array(bytes, &length, 1)
                           : nullptr;
    const bool ours = g_get_monotonic_time() < read->second.until_us &&
                      read->second.value == std::string(static_cast<const char*>(data), data ? length : 0);
    own_reads.erase(read);  // one change per read
    return !ours;
}

void learn(const gchar* path, const gchar* interface, GVariant* properties) {
    if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
        const std::string address = string_entry(properties, "Address");
        if (address.empty()) return;
        std::lock_guard lock(names_mutex);
        device_addresses[path] = address;
    } else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0 ||
               g_strcmp0(interface, DESCRIPTOR_IFACE) == 0) {
        bool notifying = false;
        if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0 && bool_entry(properties, "Notifying", &notifying))
            set_notifying(path, notifying);
        const std::string uuid = string_entry(properties, "UUID");
        if (uuid.empty()) return;
        std::lock_guard lock(names_mutex);
        attribute_uuids[path] = uuid;
    }
}

// The address of the device that `path` is or lies under, or "" when it is not known.
std::string address_of(const std::string& path) {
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

std::string uuid_of(const std::string& path) {
    std::lock_guard lock(names_mutex);
    auto found = attribute_uuids.find(path);
    return found == attribute_uuids.end() ? "" : found->second;
}

void forget_names() {
    std::lock_guard lock(names_mutex);
    gone_owner_addresses.merge(device_addresses);
    device_addresses.clear();
    attribute_uuids.clear();
    std::unordered_set<std::string>().swap(notifying_characteristics);
    std::unordered_map<std::string, own_read>().swap(own_reads);
    shrink_when_sparse(device_addresses);
    shrink_when_sparse(attribute_uuids);
}

const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

std::atomic<bool> duplicates_reported{false};

// A property value as the field `name`: booleans, numbers, texts, byte arrays and lists of
// texts as such, anything else in the GVariant text form.
void add_value(event& e, const char* name, GVariant* value) {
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
        e.number(name, static_cast<int64_t>(g_variant_get_uint64(value)));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY) ||
               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
        std::vector<std::string> items;
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const gchar* item;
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

void add_bytes(event& e, const char* name, GVariant* value) {
    gsize length = 0;
    const void* bytes = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)
                            ? g_variant_get_fixed_array(value, &length, 1)
                            : nullptr;
    e.bytes(name, bytes, length);
}

void device_added(const gchar* path, GVariant* properties) {
    event e("device-added");
    e.text("address", or_null(string_entry(properties, "Address")));
    const std::string alias = string_entry(properties, "Alias");
    e.text("alias", or_null(alias));
    g_autoptr(GVariant) rssi = g_variant_lookup_value(properties, "RSSI", G_VARIANT_TYPE_INT16);
    if (rssi)
        e.number("rssi", g_variant_get_int16(rssi));
    else
        e.text("rssi", nullptr);
    e.text("path", path);
    event_publish(std::move(e));
}

void adapter_changed(const gchar* path, GVariantIter* changed) {
    if (!event_hub_wants("adapter-changed")) return;
    const gchar* key;
    GVariant* raw;
    while (g_variant_iter_next(changed, "{&sv}", &key, &raw)) {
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
    const std::string address = address_of(path);
    const gchar* key;
    GVariant* raw;
    while (g_variant_iter_next(changed, "{&sv}", &key, &raw)) {
        g_autoptr(GVariant) value = raw;
        if (changes) {
            event e("device-changed");
            e.text("address", or_null(address)).text("path", path).text("property", key);
            add_value(e, "value", value);
            event_publish(std::move(e));
        }
        if (connections && g_strcmp0(key, "Connected") == 0 &&
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
            event c(g_variant_get_boolean(value) ? "connected" : "disconnected");
            c.text("address", or_null(address)).text("path", path);
            event_publish(std::move(c));
        }
    }
}

// Runs whether or not anyone watches: the notifications' state is kept for later watchers.
void characteristic_changed(const gchar* path, GVariant* changed) {
    // Notifying first: one change may switch notifications on and carry a value.
    bool notifying = false;
    if (bool_entry(changed, "Notifying", &notifying)) set_notifying(path, notifying);
    const bool watched = event_hub_active();
    const std::string address = watched ? address_of(path) : "";
    const std::string uuid = watched ? uuid_of(path) : "";
    GVariantIter iter;
    g_variant_iter_init(&iter, changed);
    const gchar* key;
    GVariant* raw;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
        g_autoptr(GVariant) value = raw;
        if (g_strcmp0(key, "Value") == 0) {
            if (!notification(path, value) || !watched) continue;
            event e("notify");
            e.text("address", or_null(address)).text("path", path).text("uuid", or_null(uuid));
            add_bytes(e, "value", value);
            event_publish(std::move(e));
        } else if (g_strcmp0(key, "Notifying") == 0 && watched) {
            event e("notify-state");
            e.text("address", or_null(address)).text("path", path).text("uuid", or_null(uuid));
            e.boolean("notifying", g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                                       g_variant_get_boolean(value));
            event_publish(std::move(e));
        }
    }
}

// Whether the adapter that `device` belongs to is discovering, as the copy has it.
bool adapter_discovering(const property_map& device) {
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

void add_data_map(event& e, const char* name, const property_map& properties, const char* key) {
    text_entries entries;
    if (GVariant* value = properties.get(key)) variant_dict_entries(value, &entries);
    e.map(name, std::move(entries));
}

// One advertising report of `device`: what it advertises now, as the copy has it.
void publish_advert(const copied_device& device) {
    const property_map& properties = *device.device;
    event e("advert", 9);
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
    e.text("path", device.path.c_str());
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
    e.text("path", device.path.c_str());
    event_publish(std::move(e));
}

// After the copy took a signal: an "advert" for a device's advertising report while its adapter
// discovers (each report with duplicates on, else only one that changed something), a
// "battery" for a changed Battery1.
void publish_copy_change() {
    const copy_change& change = object_copy_last_change();
    if (!change.device) return;
    const bool advert = change.advertising_reported &&
                        (change.advertising_changed || scan_reports_duplicates()) && event_hub_wants("advert");
    const bool battery = change.battery_changed && event_hub_wants("battery");
    if (!advert && !battery) return;
    copied_device device;
    if (!object_copy_device_at(change.path, &device)) return;
    if (advert && adapter_discovering(*device.device)) publish_advert(device);
    if (battery) publish_battery(device);
}

bool is_local(const gchar* sender) { return sender && g_strcmp0(sender, serv_unique_name) == 0; }

// The "device" option of a call on the daemon's own objects: the remote device's path.
void add_remote_device(event& e, GVariant* options) {
    g_autoptr(GVariant) device =
        options ? g_variant_lookup_value(options, "device", G_VARIANT_TYPE_OBJECT_PATH) : nullptr;
    const std::string path = device ? g_variant_get_string(device, nullptr) : "";
    e.text("device", or_null(path));
    e.text("address", path.empty() ? nullptr : or_null(address_of(path)));
}

// Where an attribute of the daemon's own tree sits, and the "offset" option of the access.
void add_attribute_place(event& e, const gchar* service_uuid, const gchar* characteristic_uuid,
                         GVariant* options) {
    e.text("service", service_uuid);
    if (characteristic_uuid) e.text("characteristic", characteristic_uuid);
    g_autoptr(GVariant) offset =
        options ? g_variant_lookup_value(options, "offset", G_VARIANT_TYPE_UINT16) : nullptr;
    e.number("offset", offset ? g_variant_get_uint16(offset) : 0);
}

// An attribute of the daemon's own tree: its path, its 128-bit UUID and the short form (null
// when it has none).
void add_own_attribute(event& e, const gchar* path, const gchar* uuid) {
    e.text("path", path).text("uuid", uuid);
    const std::string short_form = bt_uuid_short(uuid);
    e.text("short_uuid", short_form.empty() ? nullptr : short_form.c_str());
}

const char* side_name(bool server) { return server ? "server" : "client"; }

// A central that used the daemon's attributes has gone: "server-disconnected".
void central_gone(const gchar* path) {
    std::string address;
    {
        std::lock_guard lock(names_mutex);
        if (!server_centrals.erase(path)) return;
        auto found = device_addresses.find(path);
        if (found != device_addresses.end()) address = found->second;
    }
    if (!event_hub_active()) return;
    event e("server-disconnected");
    e.text("address", or_null(address)).text("path", path);
    event_publish(std::move(e));
}

void central_changed(const gchar* path, GVariant* changed) {
    gboolean connected = TRUE;
    if (g_variant_lookup(changed, "Connected", "b", &connected) && !connected) central_gone(path);
}

}  // namespace

void scan_set_reports_duplicates(bool on) { duplicates_reported.store(on); }
bool scan_reports_duplicates() { return duplicates_reported.load(); }

void events_objects_scanned(GVariant* reply) {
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
        if (event_hub_active() && g_strcmp0(interface, DEVICE_IFACE) == 0)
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
            central_gone(path);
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
            if (!event_hub_active()) continue;
            event e("device-removed");
            e.text("address", or_null(address)).text("path", path);
            event_publish(std::move(e));
        } else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0 ||
                   g_strcmp0(interface, DESCRIPTOR_IFACE) == 0) {
            std::lock_guard lock(names_mutex);
            if (attribute_uuids.erase(path)) shrink_when_sparse(attribute_uuids);
            if (notifying_characteristics.erase(path)) shrink_when_sparse(notifying_characteristics);
            own_reads.erase(path);
        }
    }
}

void events_properties_changed(const gchar* path, GVariant* parameters) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const properties_change change(parameters);
    const gchar* interface = change.interface();
    GVariant* changed_dict = change.changed();
    if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0) {
        characteristic_changed(path, changed_dict);
        return;
    }
    if (g_strcmp0(interface, DEVICE_IFACE) == 0) central_changed(path, changed_dict);
    if (!event_hub_active()) return;
    g_autoptr(GVariantIter) changed = g_variant_iter_new(changed_dict);
    if (g_strcmp0(interface, ADAPTER_IFACE) == 0)
        adapter_changed(path, changed);
    else if (g_strcmp0(interface, DEVICE_IFACE) == 0)
        device_changed(path, changed);
    publish_copy_change();
}

void events_read_started(const gchar* path) {
    std::lock_guard lock(names_mutex);
    ++own_reads[path].in_flight;
}

void events_value_read(const gchar* path, const gchar* interface, GVariant* reply) {
    const bool bytes = reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(ay)"));
    g_autoptr(GVariant) value = bytes ? g_variant_get_child_value(reply, 0) : nullptr;
    {
        std::lock_guard lock(names_mutex);
        auto read = own_reads.find(path);
        if (read != own_reads.end() && --read->second.in_flight <= 0) {
            read->second.in_flight = 0;
            if (!value) {
                own_reads.erase(read);
            } else {
                gsize length = 0;
                const void* data = g_variant_get_fixed_array(value, &length, 1);
                read->second.value.assign(static_cast<const char*>(data), data ? length : 0);
                read->second.until_us = g_get_monotonic_time() + OWN_READ_AFTER_US;
            }
        }
    }
    if (!event_hub_active() || !value) return;
    event e("read");
    e.text("address", or_null(address_of(path))).text("path", path);
    e.text("uuid", or_null(uuid_of(path)));
    e.text("attribute", g_strcmp0(interface, DESCRIPTOR_IFACE) == 0 ? "descriptor" : "characteristic");
    add_bytes(e, "value", value);
    event_publish(std::move(e));
}

void events_server_read(const gchar* sender, const gchar* path, const gchar* uuid,
                        GVariant* parameters, const gchar* service_uuid,
                        const gchar* characteristic_uuid) {
    if (!event_hub_active()) return;
    g_autoptr(GVariant) options =
        parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"))
            ? g_variant_get_child_value(parameters, 0)
            : nullptr;
    event e("server-read", 10);
    add_own_attribute(e, path, uuid);
    add_attribute_place(e, service_uuid, characteristic_uuid, options);
    add_remote_device(e, options);
    e.boolean("local", is_local(sender));
    event_publish(std::move(e));
}

namespace {

// The fields of a write to the daemon's own attribute, accepted or refused.
bool fill_server_write(event& e, const gchar* sender, const gchar* path, const gchar* uuid,
                       GVariant* parameters, const gchar* service_uuid,
                       const gchar* characteristic_uuid) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(aya{sv})"))) return false;
    g_autoptr(GVariant) bytes = g_variant_get_child_value(parameters, 0);
    g_autoptr(GVariant) options = g_variant_get_child_value(parameters, 1);
    add_own_attribute(e, path, uuid);
    add_attribute_place(e, service_uuid, characteristic_uuid, options);
    add_remote_device(e, options);
    add_bytes(e, "value", bytes);
    e.boolean("local", is_local(sender));
    return true;
}

}  // namespace

void events_server_write(const gchar* sender, const gchar* path, const gchar* uuid,
                         GVariant* parameters, const gchar* service_uuid,
                         const gchar* characteristic_uuid) {
    if (!event_hub_active()) return;
    event e("server-write", 11);
    if (fill_server_write(e, sender, path, uuid, parameters, service_uuid, characteristic_uuid))
        event_publish(std::move(e));
}

void events_server_write_refused(const gchar* sender, const gchar* path, const gchar* uuid,
                                 GVariant* parameters, const server_refusal& refusal,
                                 const gchar* service_uuid, const gchar* characteristic_uuid) {
    if (!event_hub_active()) return;
    event e("server-write-refused", 14);
    if (!fill_server_write(e, sender, path, uuid, parameters, service_uuid, characteristic_uuid))
        return;
    e.text("reason", refusal.reason).text("error", refusal.error_name);
    e.number("att_error", refusal.att_code);
    event_publish(std::move(e));
}

void events_server_access(const gchar* sender, GVariant* options) {
    if (is_local(sender) || !options || !g_variant_is_of_type(options, G_VARIANT_TYPE_VARDICT)) return;
    const gchar* device = nullptr;
    if (!g_variant_lookup(options, "device", "&o", &device)) return;
    guint16 mtu = 0;
    const bool has_mtu = g_variant_lookup(options, "mtu", "q", &mtu);
    std::string address;
    {
        std::lock_guard lock(names_mutex);
        auto [entry, added] = server_centrals.try_emplace(device, has_mtu ? mtu : 0);
        if (!added) {
            if (has_mtu) entry->second = mtu;
            return;
        }
        auto found = device_addresses.find(device);
        if (found != device_addresses.end()) address = found->second;
    }
    if (!event_hub_active()) return;
    event e("server-connected");
    e.text("address", or_null(address)).text("path", device);
    if (has_mtu) e.number("mtu", mtu);
    else e.text("mtu", nullptr);
    event_publish(std::move(e));
}

void events_server_indication_end(const gchar* path, const gchar* uuid, const gchar* service_uuid,
                                  bool confirmed, int64_t elapsed_us) {
    if (!event_hub_active()) return;
    event e(confirmed ? "server-indication-confirmed" : "server-indication-lost");
    add_own_attribute(e, path, uuid);
    e.text("service", service_uuid);
    if (elapsed_us >= 0) e.number("elapsed_us", elapsed_us);
    else e.text("elapsed_us", nullptr);
    event_publish(std::move(e));
}

void events_server_request(const gchar* path, const gchar* uuid, GVariant* parameters,
                           const server_request& request) {
    const char* type = request.read ? "(a{sv})" : "(aya{sv})";
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(type))) return;
    event e(request.read ? "server-read-request" : "server-write-request", 16);
    g_autoptr(GVariant) options = g_variant_get_child_value(parameters, request.read ? 0 : 1);
    e.number("id", static_cast<int64_t>(request.id));
    add_own_attribute(e, path, uuid);
    add_attribute_place(e, request.service_uuid, request.characteristic_uuid, options);
    guint16 mtu = 0;
    if (g_variant_lookup(options, "mtu", "q", &mtu)) e.number("mtu", mtu);
    else e.text("mtu", nullptr);
    add_remote_device(e, options);
    // BlueZ names the link's type ("LE", "BR/EDR"), not its security level: the encrypt-,
    // encrypt-authenticated- and secure- flags are what BlueZ checks before it asks.
    const gchar* link = nullptr;
    g_variant_lookup(options, "link", "&s", &link);
    e.text("link", link);
    if (!request.read) {
        const gchar* write_type = nullptr;
        g_variant_lookup(options, "type", "&s", &write_type);
        e.text("type", write_type);
        g_autoptr(GVariant) bytes = g_variant_get_child_value(parameters, 0);
        add_bytes(e, "value", bytes);
    }
    e.number("timeout_us", int64_t{request.timeout_ms} * 1000);
    event_publish(std::move(e));
}

void events_server_request_ended(const gchar* path, const gchar* uuid, const server_request_end& end) {
    if (!event_hub_active()) return;
    event e("server-request-ended", 10);
    if (end.id) e.number("id", static_cast<int64_t>(end.id));
    else e.text("id", nullptr);
    e.text("request", end.read ? "read" : "write");
    add_own_attribute(e, path, uuid);
    e.text("by", end.by).text("why", end.why).text("answer", end.answer);
    e.text("error", end.error_word);
    if (end.att_code >= 0) e.number("att_error", end.att_code);
    else e.text("att_error", nullptr);
    event_publish(std::move(e));
}

void events_server_subscription(const gchar* path, const gchar* uuid, bool started,
                                const gchar* service_uuid) {
    if (!event_hub_active()) return;
    event e(started ? "server-subscribed" : "server-unsubscribed");
    add_own_attribute(e, path, uuid);
    e.text("service", service_uuid);
    event_publish(std::move(e));
}

void events_server_sent(const gchar* path, const gchar* uuid, GVariant* value, bool indication) {
    if (!event_hub_active()) return;
    event e(indication ? "server-indication" : "server-notification");
    add_own_attribute(e, path, uuid);
    add_bytes(e, "value", value);
    event_publish(std::move(e));
}

void events_advertisement(const gchar* path, bool registered) {
    if (!event_hub_active()) return;
    event e(registered ? "advertisement-registered" : "advertisement-released");
    e.text("path", path);
    event_publish(std::move(e));
}

void events_bluez_owner(const gchar* old_owner, const gchar* new_owner) {
    if (!event_hub_active()) return;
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

void events_spp_opened(bool server, const bdaddr_t* peer) {
    char address[18] = "";
    if (peer) ba2str(peer, address);
    {
        std::lock_guard lock(spp_mutex);
        spp_peer[server] = address;
    }
    if (!event_hub_active()) return;
    event e("spp-connected");
    e.text("side", side_name(server)).text("address", address[0] ? address : nullptr);
    event_publish(std::move(e));
}

spp_reader_events::spp_reader_events(bool server) : server_(server) {
    std::lock_guard lock(spp_mutex);
    address_ = spp_peer[server];
}

// Runs when the reader returns and when it is cancelled (the unwinding runs destructors).
spp_reader_events::~spp_reader_events() {
    if (!event_hub_active()) return;
    event e("spp-disconnected");
    e.text("side", side_name(server_)).text("address", or_null(address_));
    e.text("by", by_peer_ ? "peer" : "local");
    event_publish(std::move(e));
}

void spp_reader_events::received(const void* data, size_t length) {
    if (!event_hub_active()) return;
    event e("spp-data");
    e.text("side", side_name(server_)).text("address", or_null(address_));
    e.number("length", static_cast<int64_t>(length));
    e.bytes("data", data, length);
    event_publish(std::move(e));
}

spp_transfer_events::spp_transfer_events(const char* path, long long size)
    : size_(size), started_(g_get_monotonic_time()) {
    if (!event_hub_active()) return;
    event e("spp-transfer-started");
    e.text("path", path).number("total", size);
    event_publish(std::move(e));
}

void spp_transfer_events::sent(size_t length) {
    const long long before = sent_;
    sent_ += static_cast<long long>(length);
    if (!event_hub_active() || before / SPP_PROGRESS_STEP == sent_ / SPP_PROGRESS_STEP) return;
    event e("spp-transfer-progress");
    e.number("bytes", sent_).number("total", size_);
    e.number("elapsed_us", g_get_monotonic_time() - started_);
    event_publish(std::move(e));
}

spp_transfer_events::~spp_transfer_events() {
    if (!event_hub_active()) return;
    event e("spp-transfer-finished");
    e.number("bytes", sent_).number("total", size_).boolean("ok", ok_);
    e.number("elapsed_us", g_get_monotonic_time() - started_);
    event_publish(std::move(e));
}

namespace {

// The states BlueZ's objects hold now, for waits that begin after the state was reached.
// Device addresses of the same reply, by path, name the devices and their attributes.
std::unordered_map<std::string, std::string> addresses_in(GVariant* objects) {
    std::unordered_map<std::string, std::string> addresses;
    for_each_managed_interface(objects, [&](const gchar* path, const gchar* interface, GVariant* properties) {
        if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
            const std::string address = string_entry(properties, "Address");
            if (!address.empty()) addresses[path] = address;
        }
        return true;
    });
    return addresses;
}

std::string address_under(const std::unordered_map<std::string, std::string>& addresses, std::string path) {
    for (;;) {
        auto found = addresses.find(path);
        if (found != addresses.end()) return found->second;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return "";
        path.resize(slash);
    }
}


void connection_states(event_state_query& query, std::vector<event>* current, bool connected) {
    GVariant* objects = query.bluez_objects();
    if (!objects) return;
    for_each_managed_interface(objects, [&](const gchar* path, const gchar* interface, GVariant* properties) {
        bool state = false;
        if (g_strcmp0(interface, DEVICE_IFACE) != 0 || !bool_entry(properties, "Connected", &state) ||
            state != connected)
            return true;
        event e(connected ? "connected" : "disconnected");
        e.text("address", or_null(string_entry(properties, "Address"))).text("path", path);
        current->push_back(std::move(e));
        return true;
    });
}

void connected_states(const event_watch&, event_state_query& query, std::vector<event>* current) {
    connection_states(query, current, true);
}

void disconnected_states(const event_watch&, event_state_query& query, std::vector<event>* current) {
    connection_states(query, current, false);
}

void notify_states(const event_watch&, event_state_query& query, std::vector<event>* current) {
    GVariant* objects = query.bluez_objects();
    if (!objects) return;
    const auto addresses = addresses_in(objects);
    for_each_managed_interface(objects, [&](const gchar* path, const gchar* interface, GVariant* properties) {
        bool notifying = false;
        if (g_strcmp0(interface, CHARACTERISTIC_IFACE) != 0 || !bool_entry(properties, "Notifying", &notifying))
            return true;
        event e("notify-state");
        e.text("address", or_null(address_under(addresses, path))).text("path", path);
        e.text("uuid", or_null(string_entry(properties, "UUID"))).boolean("notifying", notifying);
        current->push_back(std::move(e));
        return true;
    });
}

// The adapter's switches, as adapter-changed would report them. adapter-changed is a state
// only for a wait that names the property: a bare wait is for the next change of any.
void adapter_states(const event_watch& request, event_state_query& query, std::vector<event>* current) {
    bool names_property = false;
    for (const auto& match : request.matches)
        names_property = names_property || g_ascii_strncasecmp(match.c_str(), "property=", 9) == 0;
    if (!names_property) return;
    GVariant* objects = query.bluez_objects();
    if (!objects) return;
    for_each_managed_interface(objects, [&](const gchar* path, const gchar* interface, GVariant* properties) {
        if (g_strcmp0(interface, ADAPTER_IFACE) != 0) return true;
        for (const char* property : {"Powered", "Discoverable", "Pairable", "Discovering"}) {
            bool value = false;
            if (!bool_entry(properties, property, &value)) continue;
            event e("adapter-changed");
            e.text("adapter", path).text("property", property).boolean("value", value);
            current->push_back(std::move(e));
        }
        return true;
    });
}

}  // namespace

void events_subscribe() {
    event_state_register("connected", connected_states);
    event_state_register("disconnected", disconnected_states);
    event_state_register("notify-state", notify_states);
    event_state_register("adapter-changed", adapter_states);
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
