#include "bus/registry.h"

#include <algorithm>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>

#include "device/btctl.h"
#include "bus/bus.h"
#include "events/daemon_events.h"
#include "core/halyard.h"
#include "bus/remote_text.h"
#include "bus/reregister.h"
#include "bus/sparse_table.h"

path_list m_devlist;
path_list m_gatt_servlist;
path_list m_gatt_charlist;
path_list m_gatt_desclist;
path_ref m_active_device;

namespace {

// Every count of a node is taken and given back under this lock, so a string that comes back
// while its last holder lets go is never freed under the new holder. Lists take it inside
// their own lock, never the other way round.
std::mutex pool_mutex;
// Node-based, so the address of a stored string never moves. Never destroyed: holders that
// are themselves static may let go at exit.
auto* path_pool = new std::unordered_map<std::string, unsigned>;
// The most paths alive since the allocator last gave memory back.
std::size_t pool_peak = 0;

// With pool_mutex held.
path_ref::node* acquire_locked(const gchar* path) {
    path_ref::node& entry = *path_pool->try_emplace(path, 0u).first;
    ++entry.second;
    pool_peak = std::max(pool_peak, path_pool->size());
    return &entry;
}

void release_locked(path_ref::node* entry) {
    if (--entry->second != 0) return;
    path_pool->erase(path_pool->find(entry->first));
    shrink_when_sparse(*path_pool);
}

path_ref::node* acquire(const gchar* path) {
    std::lock_guard lock(pool_mutex);
    return acquire_locked(path);
}

}  // namespace

path_ref::path_ref(const gchar* path) : node_(path ? acquire(path) : nullptr) {}

path_ref::path_ref(const path_ref& other) : node_(other.node_) {
    if (!node_) return;
    std::lock_guard lock(pool_mutex);
    ++node_->second;
}

path_ref::~path_ref() {
    if (!node_) return;
    std::lock_guard lock(pool_mutex);
    release_locked(node_);
}

void give_back_memory_of_gone_paths() {
    {
        std::lock_guard lock(pool_mutex);
        const std::size_t live = path_pool->size();
        if (pool_peak - live < 256 || live > pool_peak / 2) return;
        pool_peak = live;
    }
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

std::size_t live_path_count() {
    std::lock_guard lock(pool_mutex);
    return path_pool->size();
}

void path_list::append(const gchar* path) {
    std::lock_guard lock(mutex_);
    path_ref::node* stored = acquire(path);
    g_queue_push_tail(&paths_, stored);
    const auto [entry, added] = index_.try_emplace(stored->first, first_element{paths_.tail, 1});
    if (!added) ++entry->second.count;
}

bool path_list::append_unique(const gchar* path) {
    std::lock_guard lock(mutex_);
    if (index_.count(path)) return false;
    path_ref::node* stored = acquire(path);
    g_queue_push_tail(&paths_, stored);
    index_.emplace(stored->first, first_element{paths_.tail, 1});
    return true;
}

bool path_list::unlink_first(const gchar* path) {
    if (!path) return false;
    std::lock_guard lock(mutex_);
    const auto entry = index_.find(path);
    if (entry == index_.end()) return false;
    GList* link = entry->second.link;
    if (--entry->second.count == 0) {
        index_.erase(entry);
        shrink_when_sparse(index_);
    } else {
        // Equal paths share one node: the next element with it is the new first.
        GList* next = link->next;
        while (next->data != link->data) next = next->next;
        entry->second.link = next;
    }
    auto* stored = static_cast<path_ref::node*>(link->data);
    g_queue_delete_link(&paths_, link);
    std::lock_guard pool(pool_mutex);
    release_locked(stored);
    return true;
}

std::vector<path_ref> path_list::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<path_ref> copy;
    copy.reserve(paths_.length);
    std::lock_guard pool(pool_mutex);
    for (GList* l = paths_.head; l; l = l->next) {
        auto* stored = static_cast<path_ref::node*>(l->data);
        ++stored->second;
        copy.push_back(path_ref(stored));
    }
    return copy;
}

bool path_list::contains(const gchar* path) const {
    if (!path) return false;
    std::lock_guard lock(mutex_);
    return index_.count(path) != 0;
}

bool path_list::empty() const {
    std::lock_guard lock(mutex_);
    return paths_.length == 0;
}

void path_list::clear() {
    std::lock_guard lock(mutex_);
    std::unordered_map<std::string_view, first_element>().swap(index_);
    std::lock_guard pool(pool_mutex);
    for (GList* l = paths_.head; l; l = l->next) release_locked(static_cast<path_ref::node*>(l->data));
    g_queue_clear(&paths_);
}

namespace {

constexpr const char* DEVICE_IFACE = "org.bluez.Device1";
constexpr const char* SERVICE_IFACE = "org.bluez.GattService1";
constexpr const char* CHARACTERISTIC_IFACE = "org.bluez.GattCharacteristic1";
constexpr const char* DESCRIPTOR_IFACE = "org.bluez.GattDescriptor1";

path_list* gatt_list_for(const gchar* interface) {
    if (g_strcmp0(interface, SERVICE_IFACE) == 0) return &m_gatt_servlist;
    if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0) return &m_gatt_charlist;
    if (g_strcmp0(interface, DESCRIPTOR_IFACE) == 0) return &m_gatt_desclist;
    return nullptr;
}

// The three lines that announce a remote or local GATT object.
void print_gatt_object(const gchar* interface, const gchar* path, GVariant* properties) {
    g_autofree gchar* uuid = vardict_dup_string(properties, "UUID");
    if (g_strcmp0(interface, SERVICE_IFACE) == 0)
        g_print("[NEW]%s Service\n", vardict_bool(properties, "Primary") ? "Primary" : "");
    else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0)
        g_print("[NEW]Characteristic\n");
    else
        g_print("[NEW]Descriptor\n");
    g_print("     %s\n", path);
    g_print("     %s\n", text_or_unknown(uuid));
}

}  // namespace

void print_device_line(GVariant* properties) {
    g_autofree gchar* address = vardict_dup_string(properties, "Address");
    g_autofree gchar* alias = vardict_dup_string(properties, "Alias");
    g_print("Device %s %s %s %s\n", text_or_unknown(address), text_or_unknown(alias),
            vardict_bool(properties, "Paired") ? "Paired: True" : "Paired: False",
            vardict_bool(properties, "Connected") ? "Connected: True" : "Connected: False");
}

void get_device_info(GVariant* reply) {
    if (!reply) {
        g_print("GetManagedObjects failed: no reply\n");
        return;
    }
    if (!variant_has_type(reply, "(a{oa{sa{sv}}})", "GetManagedObjects reply")) return;

    for_each_managed_interface(
        reply, [](const gchar* path, const gchar* interface, GVariant* properties) {
            if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
                print_device_line(properties);
                m_devlist.append(path);
            } else if (path_list* list = gatt_list_for(interface)) {
                print_gatt_object(interface, path, properties);
                list->append(path);
            }
            return true;
        });
}

void forget_bluez_objects(const gchar* old_owner) {
    g_print("%s gave up %s: its objects are no longer listed\n", text_or_unknown(old_owner),
            BLUEZ_BUS_NAME);
    m_devlist.clear();
    m_gatt_servlist.clear();
    m_gatt_charlist.clear();
    m_gatt_desclist.clear();
    give_back_memory_of_gone_paths();
}

void interface_add(GDBusConnection*, const gchar* sender_name, const gchar*, const gchar*,
                   const gchar*, GVariant* parameters, gpointer) {
    if (!variant_has_type(parameters, "(oa{sa{sv}})", "InterfacesAdded")) return;
    const bool from_bluez = sender_is_bluez(sender_name);
    const bool from_self = g_strcmp0(sender_name, serv_unique_name) == 0;
    if (!from_bluez && !from_self) {
        g_print("ignored InterfacesAdded from %s: not the owner of %s\n",
                text_or_unknown(sender_name), BLUEZ_BUS_NAME);
        return;
    }

    if (from_bluez) events_interfaces_added(parameters);
    const gchar* path;
    g_autoptr(GVariantIter) interfaces = nullptr;
    g_variant_get(parameters, "(&oa{sa{sv}})", &path, &interfaces);
    for_each_interface(interfaces, [&](const gchar* interface, GVariant* properties) {
        if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
            // Only BlueZ announces devices; the daemon itself exports none.
            if (!from_bluez) return true;
            m_devlist.append_unique(path);
            // One complete line in one write: the listener thread prints device lines too,
            // and a line built in two pieces could be split by one of them.
            g_autofree gchar* address = vardict_dup_string(properties, "Address");
            g_autofree gchar* alias = vardict_dup_string(properties, "Alias");
            g_print("Device %s %s\n", text_or_unknown(address), text_or_unknown(alias));
        } else if (path_list* list = gatt_list_for(interface)) {
            print_gatt_object(interface, path, properties);
            // The daemon's own GATT application is printed but never listed.
            if (from_bluez && !from_self) list->append(path);
        } else if (from_bluez && (g_strcmp0(interface, "org.bluez.Adapter1") == 0 ||
                                  g_strcmp0(interface, "org.bluez.GattManager1") == 0 ||
                                  g_strcmp0(interface, "org.bluez.LEAdvertisingManager1") == 0)) {
            // A BlueZ that has just taken the name announces its adapters after it.
            reregister_adapter_announced();
        }
        return true;
    });
}

void interface_remove(GDBusConnection*, const gchar* sender_name, const gchar*, const gchar*,
                      const gchar*, GVariant* parameters, gpointer) {
    if (!variant_has_type(parameters, "(oas)", "InterfacesRemoved")) return;
    if (!sender_is_bluez(sender_name)) {
        g_print("ignored InterfacesRemoved from %s: not the owner of %s\n",
                text_or_unknown(sender_name), BLUEZ_BUS_NAME);
        return;
    }
    events_interfaces_removed(parameters);
    const gchar* path;
    g_autoptr(GVariantIter) names = nullptr;
    g_variant_get(parameters, "(&oas)", &path, &names);
    const gchar* interface;
    while (g_variant_iter_next(names, "&s", &interface)) {
        if (g_strcmp0(interface, DEVICE_IFACE) == 0)
            m_devlist.unlink_first(path);
        else if (path_list* list = gatt_list_for(interface))
            list->unlink_first(path);
    }
    give_back_memory_of_gone_paths();
}

std::string notified_value_line(const guint8* bytes, gsize length) {
    std::string line;
    for (gsize i = 0; i < length; ++i) {
        char hex[6];
        g_snprintf(hex, sizeof hex, "0x%02x ", bytes[i]);
        line += hex;
    }
    // The bytes as text end at the first zero byte, as a C string would.
    // An empty value may come without any byte storage at all (a null pointer).
    const char* chars = reinterpret_cast<const char*>(bytes);
    // The device chose them: control and non-ASCII bytes print escaped, in the same field.
    const std::string text = length ? escape_remote_text(chars, strnlen(chars, length)) : std::string();
    g_autofree gchar* aligned = g_strdup_printf("%30s\n", text.c_str());
    line += aligned;
    return line;
}

namespace {

constexpr const char* ADAPTER_IFACE = "org.bluez.Adapter1";
constexpr const char* ADVERTISING_MANAGER_IFACE = "org.bluez.LEAdvertisingManager1";

// Any value that is not a boolean reads as false.
bool value_bool(GVariant* value) {
    return g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
}

const char* on_off(bool state) { return state ? "on" : "off"; }

// Powered on: connect again the device last seen connected, if it is still listed and paired.
void reconnect_active_device(GDBusConnection* connection) {
    const path_ref device = find_paired_device(connection, m_devlist, m_active_device);
    if (!device) {
        g_print("device_path failed to find\n");
        return;
    }
    g_print("device_path: %s \n", device.get());
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = bluez_call(connection, device, DEVICE_IFACE, "Connect", nullptr, &error);
    if (!reply)
        g_print("failed to connect: %s\n", error ? error->message : "no reply");
    else
        g_print("%s has been connected\n", device.get());
}

void adapter_changed(GDBusConnection* connection, GVariantIter* properties) {
    const gchar* key;
    GVariant* value_raw;
    while (g_variant_iter_next(properties, "{&sv}", &key, &value_raw)) {
        g_autoptr(GVariant) value = value_raw;
        if (g_strcmp0(key, "UUIDs") == 0) {
            if (!variant_has_type(value, "as", "UUIDs change")) continue;
            std::string line = "UUIDS: ";
            GVariantIter uuids;
            g_variant_iter_init(&uuids, value);
            const gchar* uuid;
            while (g_variant_iter_next(&uuids, "&s", &uuid)) {
                line += uuid;
                line += ' ';
            }
            g_print("%s\n", line.c_str());
        } else if (g_strcmp0(key, "Class") == 0) {
            continue;
        } else if (g_strcmp0(key, "Powered") == 0) {
            const bool powered = value_bool(value);
            g_print("changed property: %s, %s\n", key, on_off(powered));
            if (powered) reconnect_active_device(connection);
        } else {
            g_print("changed property: %s, %s\n", key, on_off(value_bool(value)));
        }
    }
}

void characteristic_changed(const gchar* object_path, GVariantIter* properties) {
    const gchar* key;
    GVariant* value_raw;
    while (g_variant_iter_next(properties, "{&sv}", &key, &value_raw)) {
        g_autoptr(GVariant) value = value_raw;
        if (g_strcmp0(key, "Value") == 0) {
            if (!variant_has_type(value, "ay", "characteristic Value")) continue;
            gsize length = 0;
            const auto* bytes = static_cast<const guint8*>(
                g_variant_get_fixed_array(value, &length, sizeof(guint8)));
            g_print("%s  Value:\n", object_path);
            g_print("%s", notified_value_line(bytes, length).c_str());
        } else if (g_strcmp0(key, "Notifying") == 0) {
            g_print("characteristic(%s): notifing %s\n", object_path, on_off(value_bool(value)));
        }
    }
}

void device_changed(GDBusConnection* connection, GVariantIter* properties) {
    bool connected = false;
    const gchar* key;
    GVariant* value_raw;
    while (g_variant_iter_next(properties, "{&sv}", &key, &value_raw)) {
        g_autoptr(GVariant) value = value_raw;
        if (g_strcmp0(key, "Connected") == 0) {
            connected = value_bool(value);
            g_print("%s\n", connected ? "Connected" : "Disconnected");
        }
        // Every entry from "Connected" = true on looks the active device up again.
        if (connected) {
            m_active_device = find_connect_device(connection);
            g_print("%s, active device is %s\n", "adapter_property_changed",
                    m_active_device ? m_active_device.get() : "(none)");
        }
    }
}

}  // namespace

void adapter_property_changed(GDBusConnection* connection, const gchar* sender_name,
                              const gchar* object_path, const gchar*, const gchar*,
                              GVariant* parameters, gpointer) {
    // The subscription names "org.bluez" as the sender, but whether the bus library holds a
    // unicast signal from another peer to that depends on its version: check here too.
    if (!sender_is_bluez(sender_name)) {
        g_print("ignored PropertiesChanged from %s: not the owner of %s\n", text_or_unknown(sender_name),
                BLUEZ_BUS_NAME);
        return;
    }
    if (!variant_has_type(parameters, "(sa{sv}as)", "PropertiesChanged")) return;
    events_properties_changed(object_path, parameters);
    const gchar* interface;
    g_autoptr(GVariantIter) properties = nullptr;
    g_variant_get(parameters, "(&sa{sv}@as)", &interface, &properties, nullptr);
    if (g_strcmp0(interface, ADAPTER_IFACE) == 0) {
        adapter_changed(connection, properties);
    } else if (g_strcmp0(interface, ADVERTISING_MANAGER_IFACE) == 0) {
        g_autofree gchar* text = g_variant_print(parameters, TRUE);
        g_print("%s\n", text);
    } else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0) {
        characteristic_changed(object_path, properties);
    } else if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
        device_changed(connection, properties);
    }
}
