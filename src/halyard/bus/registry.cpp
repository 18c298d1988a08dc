#include "bus/registry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>

#include "bus/address_index.h"
#include "bus/bus.h"
#include "bus/bus_state.h"
#include "bus/catch_up.h"
#include "bus/device_lookup.h"
#include "bus/memory_return.h"
#include "bus/remote_text.h"
#include "bus/sparse_table.h"

namespace {

std::vector<registry_observer> observers;  // written before the main loop runs

template <typename Member, typename... Args>
void tell_observers(Member member, Args... args) {
    for (const registry_observer& observer : observers)
        if (observer.*member) (observer.*member)(args...);
}


// The Address of each listed device, by path: which addresses the daemon knows, without a
// bus call. Written in the main loop, read by the command threads.
std::mutex addresses_mutex;
std::unordered_map<std::string, std::string> listed_addresses;
address_index listed_paths_by_address;  // of listed_addresses

// Caller holds addresses_mutex.
void index_addresses_locked() {
    listed_paths_by_address.clear();
    for (const auto& [path, address] : listed_addresses) listed_paths_by_address.note(address.c_str(), path);
}

void note_address(const gchar* path, GVariant* properties) {
    g_autofree gchar* address = vardict_dup_string(properties, "Address");
    if (!address) return;
    std::lock_guard lock(addresses_mutex);
    listed_addresses[path] = address;
    listed_paths_by_address.note(address, path);
}

void drop_address(const gchar* path) {
    std::lock_guard lock(addresses_mutex);
    auto at = listed_addresses.find(path);
    if (at == listed_addresses.end()) return;
    listed_paths_by_address.drop(at->second.c_str(), at->first);
    listed_addresses.erase(at);
    shrink_when_sparse(listed_addresses);
}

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
    g_print("     %s\n", remote_text_or_unknown(uuid).c_str());
}

}  // namespace

void print_device_line(GVariant* properties) {
    g_autofree gchar* address = vardict_dup_string(properties, "Address");
    g_autofree gchar* alias = vardict_dup_string(properties, "Alias");
    print_device_fields(address, alias, vardict_bool(properties, "Paired"),
                        vardict_bool(properties, "Connected"));
}

void print_device_fields(const char* address, const char* alias, bool paired, bool connected) {
    g_print("%s", device_fields_line(address, alias, paired, connected).c_str());
}

std::string device_fields_line(const char* address, const char* alias, bool paired, bool connected) {
    return "Device " + remote_text_or_unknown(address) + " " + remote_text_or_unknown(alias) +
           (paired ? " Paired: True" : " Paired: False") + (connected ? " Connected: True\n" : " Connected: False\n");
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
                note_address(path, properties);
            } else if (path_list* list = gatt_list_for(interface)) {
                print_gatt_object(interface, path, properties);
                list->append(path);
            }
            return true;
        });
}

namespace {

// The four lists in one order, with the interface each one holds.
constexpr size_t LIST_COUNT = 4;
path_list* const registry_lists[LIST_COUNT] = {&m_devlist, &m_gatt_servlist, &m_gatt_charlist,
                                               &m_gatt_desclist};
const char* const registry_interfaces[LIST_COUNT] = {DEVICE_IFACE, SERVICE_IFACE, CHARACTERISTIC_IFACE,
                                                     DESCRIPTOR_IFACE};

int list_index(const gchar* interface) {
    for (size_t i = 0; i < LIST_COUNT; ++i)
        if (g_strcmp0(interface, registry_interfaces[i]) == 0) return static_cast<int>(i);
    return -1;
}

using listed_paths = std::array<std::vector<path_ref>, LIST_COUNT>;

// What was listed when an owner gave the name up, until the next owner's objects arrive: the
// differences to those are what watchers learn, so that a BlueZ restarting with the same
// objects costs them nothing. Main loop only.
listed_paths listed_before;
// Counts the object lists asked for: only the reply to the latest is taken.
unsigned listing_asked = 0;

// Adds what the lists hold now to `into`, each path once per list.
void add_listed(listed_paths& into) {
    for (size_t i = 0; i < LIST_COUNT; ++i) {
        std::unordered_set<std::string> seen;
        for (const path_ref& path : into[i]) seen.insert(path.get());
        for (path_ref& path : registry_lists[i]->snapshot())
            if (seen.insert(path.get()).second) into[i].push_back(std::move(path));
    }
}

// The signal bodies that the observers take, built for objects that a new owner's list added
// or dropped.
GVariant* interfaces_added_body(const gchar* path, const std::vector<std::pair<std::string, GVariant*>>& interfaces) {
    g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sa{sv}}"));
    for (const auto& [name, properties] : interfaces)
        g_variant_builder_add(&builder, "{s@a{sv}}", name.c_str(), properties);
    return g_variant_ref_sink(g_variant_new("(o@a{sa{sv}})", path, g_variant_builder_end(&builder)));
}

GVariant* interfaces_removed_body(const gchar* path, const std::vector<const char*>& interfaces) {
    g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE_STRING_ARRAY);
    for (const char* name : interfaces) g_variant_builder_add(&builder, "s", name);
    return g_variant_ref_sink(g_variant_new("(o@as)", path, g_variant_builder_end(&builder)));
}

// Replaces the lists by the objects of `reply`, a type-checked GetManagedObjects reply of
// `owner`, and tells the observers what changed.
void list_owner_objects(const std::string& owner, GVariant* reply) {
    listed_paths before;
    std::swap(before, listed_before);
    add_listed(before);
    std::array<std::unordered_set<std::string>, LIST_COUNT> was;
    for (size_t i = 0; i < LIST_COUNT; ++i)
        for (const path_ref& path : before[i]) was[i].insert(path.get());

    listed_paths now;
    std::array<std::unordered_set<std::string>, LIST_COUNT> is;
    std::unordered_map<std::string, std::string> addresses;
    // The objects that are new, with the interfaces that made them so, in the owner's order.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, GVariant*>>>> added;
    g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
    GVariantIter object_iter;
    g_variant_iter_init(&object_iter, objects);
    const gchar* path;
    GVariant* interfaces_raw;
    while (g_variant_iter_next(&object_iter, "{&o@a{sa{sv}}}", &path, &interfaces_raw)) {
        g_autoptr(GVariant) interfaces = interfaces_raw;
        std::vector<std::pair<std::string, GVariant*>> fresh;
        GVariantIter interface_iter;
        g_variant_iter_init(&interface_iter, interfaces);
        const gchar* interface;
        GVariant* properties;
        while (g_variant_iter_next(&interface_iter, "{&s@a{sv}}", &interface, &properties)) {
            const int index = list_index(interface);
            if (index < 0 || !is[index].insert(path).second) {
                g_variant_unref(properties);
                continue;
            }
            now[index].push_back(path_ref(path));
            if (index == 0) {
                g_autofree gchar* address = vardict_dup_string(properties, "Address");
                if (address) addresses[path] = address;
            }
            if (was[index].count(path))
                g_variant_unref(properties);
            else
                fresh.emplace_back(interface, properties);  // unreferenced after the observers
        }
        if (!fresh.empty()) added.emplace_back(path, std::move(fresh));
    }

    // Gone: every object listed before that the owner lacks, with the interfaces it lost.
    std::vector<std::pair<path_ref, std::vector<const char*>>> gone;
    std::unordered_map<std::string, size_t> gone_index;
    size_t devices_gone = 0;
    for (size_t i = 0; i < LIST_COUNT; ++i) {
        for (const path_ref& old : before[i]) {
            if (is[i].count(old.get())) continue;
            devices_gone += i == 0;
            const auto [entry, first] = gone_index.try_emplace(old.get(), gone.size());
            if (first) gone.emplace_back(old, std::vector<const char*>());
            gone[entry->second].second.push_back(registry_interfaces[i]);
        }
    }

    for (size_t i = 0; i < LIST_COUNT; ++i) registry_lists[i]->assign(now[i]);
    {
        std::lock_guard lock(addresses_mutex);
        listed_addresses.swap(addresses);
        index_addresses_locked();
    }
    if (m_active_device && !m_devlist.contains(m_active_device)) m_active_device = path_ref();
    size_t devices_new = 0;
    for (const auto& [object, interfaces] : added)
        for (const auto& entry : interfaces) devices_new += entry.first == DEVICE_IFACE;
    g_print("listed the objects of %s: %zu devices (%zu new, %zu gone), %zu attributes\n", owner.c_str(),
            now[0].size(), devices_new, devices_gone, now[1].size() + now[2].size() + now[3].size());

    for (const auto& [object, interfaces] : gone) {
        g_autoptr(GVariant) body = interfaces_removed_body(object, interfaces);
        tell_observers(&registry_observer::interfaces_removed, body);
    }
    tell_observers(&registry_observer::objects_listed, reply);
    for (auto& [object, interfaces] : added) {
        g_autoptr(GVariant) body = interfaces_added_body(object.c_str(), interfaces);
        for (auto& entry : interfaces) g_variant_unref(entry.second);
        tell_observers(&registry_observer::interfaces_added, body);
    }
    before = listed_paths();  // the paths gone are held no longer: their memory may go back
    give_back_memory_of_gone_paths();
}

struct listing_request {
    unsigned asked;
    std::string owner;
};

void owner_objects_arrived(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<listing_request> request(static_cast<listing_request*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // A later owner, or a later turn of the same one, has its own list coming.
    if (request->asked != listing_asked || bluez_owner() != request->owner) return;
    if (!reply) {
        g_print("could not list the objects of %s: %s\n", request->owner.c_str(), error->message);
        return;
    }
    list_owner_objects(request->owner, reply);
}

// Asks the new owner for its objects, at its unique name: a reply never comes from another.
// The reply is taken in the main loop in the order of the owner's signals, so the list
// replaces exactly what the signals before it had built.
void ask_owner_objects(const gchar* owner) {
    if (!m_connection) return;
    g_dbus_connection_call(m_connection, owner, "/", "org.freedesktop.DBus.ObjectManager",
                           "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, owner_objects_arrived,
                           new listing_request{++listing_asked, owner});
}

}  // namespace

void forget_bluez_objects(const gchar* old_owner) {
    g_print("%s gave up %s: its objects are no longer listed\n", text_or_unknown(old_owner),
            BLUEZ_BUS_NAME);
    add_listed(listed_before);
    m_devlist.clear();
    {
        std::lock_guard lock(addresses_mutex);
        std::unordered_map<std::string, std::string>().swap(listed_addresses);
        listed_paths_by_address.clear();
    }
    m_gatt_servlist.clear();
    m_gatt_charlist.clear();
    m_gatt_desclist.clear();
    give_back_memory_of_gone_paths();
}

void registry_owner_changed(const gchar* old_owner, const gchar* new_owner) {
    if (old_owner && old_owner[0] != '\0') forget_bluez_objects(old_owner);
    if (new_owner && new_owner[0] != '\0') ask_owner_objects(new_owner);
}

void interface_add(GDBusConnection*, const gchar* sender_name, const gchar*, const gchar*,
                   const gchar*, GVariant* parameters, gpointer) {
    const catch_up_signal_taken taken;
    if (!variant_has_type(parameters, "(oa{sa{sv}})", "InterfacesAdded")) return;
    if (g_variant_get_size(parameters) >= LARGE_BURST_BYTES) give_back_freed_memory_soon();
    const bool from_bluez = sender_is_bluez(sender_name);
    const bool from_self = g_strcmp0(sender_name, serv_unique_name) == 0;
    if (!from_bluez && !from_self) {
        g_print("ignored InterfacesAdded from %s: not the owner of %s\n",
                text_or_unknown(sender_name), BLUEZ_BUS_NAME);
        return;
    }

    if (from_bluez) tell_observers(&registry_observer::interfaces_added, parameters);
    const gchar* path;
    g_autoptr(GVariantIter) interfaces = nullptr;
    g_variant_get(parameters, "(&oa{sa{sv}})", &path, &interfaces);
    for_each_interface(interfaces, [&](const gchar* interface, GVariant* properties) {
        if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
            // Only BlueZ announces devices; the daemon itself exports none.
            if (!from_bluez) return true;
            m_devlist.append_unique(path);
            note_address(path, properties);
            // One complete line in one write: the listener thread prints device lines too,
            // and a line built in two pieces could be split by one of them.
            g_autofree gchar* address = vardict_dup_string(properties, "Address");
            g_autofree gchar* alias = vardict_dup_string(properties, "Alias");
            g_print("Device %s %s\n", remote_text_or_unknown(address).c_str(),
                    remote_text_or_unknown(alias).c_str());
        } else if (path_list* list = gatt_list_for(interface)) {
            print_gatt_object(interface, path, properties);
            // The daemon's own GATT application is printed but never listed.
            if (from_bluez && !from_self) list->append(path);
        } else if (from_bluez && (g_strcmp0(interface, "org.bluez.Adapter1") == 0 ||
                                  g_strcmp0(interface, "org.bluez.GattManager1") == 0 ||
                                  g_strcmp0(interface, "org.bluez.LEAdvertisingManager1") == 0)) {
            // A BlueZ that has just taken the name announces its adapters after it.
            tell_observers(&registry_observer::adapter_announced);
        }
        return true;
    });
}

void interface_remove(GDBusConnection*, const gchar* sender_name, const gchar*, const gchar*,
                      const gchar*, GVariant* parameters, gpointer) {
    const catch_up_signal_taken taken;
    if (!variant_has_type(parameters, "(oas)", "InterfacesRemoved")) return;
    if (!sender_is_bluez(sender_name)) {
        g_print("ignored InterfacesRemoved from %s: not the owner of %s\n",
                text_or_unknown(sender_name), BLUEZ_BUS_NAME);
        return;
    }
    tell_observers(&registry_observer::interfaces_removed, parameters);
    const gchar* path;
    g_autoptr(GVariantIter) names = nullptr;
    g_variant_get(parameters, "(&oas)", &path, &names);
    const gchar* interface;
    while (g_variant_iter_next(names, "&s", &interface)) {
        if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
            m_devlist.unlink_first(path);
            drop_address(path);
        } else if (path_list* list = gatt_list_for(interface)) {
            list->unlink_first(path);
        }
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
                line += remote_text_or_unknown(uuid);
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
            g_print("changed property: %s, %s\n", remote_text_or_unknown(key).c_str(),
                    on_off(value_bool(value)));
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

void device_changed(GDBusConnection* connection, GVariant* properties) {
    // Every advertising report is a change of the device: walked without format strings.
    bool connected = false;
    for_each_property(properties, [&](const gchar* key, GVariant* value) {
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
        return true;
    });
}

}  // namespace

void registry_subscribe(const registry_observer& observer) { observers.push_back(observer); }

bool registry_listed_address(const std::string& address, std::string* as_listed) {
    std::lock_guard lock(addresses_mutex);
    const std::string* path = listed_paths_by_address.lookup(
        address,
        [](const std::string& at) {
            auto listed = listed_addresses.find(at);
            return listed == listed_addresses.end() ? nullptr : listed->second.c_str();
        },
        [](auto&& visit) {
            for (const auto& [at, listed] : listed_addresses)
                if (visit(at, listed.c_str())) return;
        });
    if (!path) return false;
    if (as_listed) *as_listed = listed_addresses.at(*path);
    return true;
}

void adapter_property_changed(GDBusConnection* connection, const gchar* sender_name,
                              const gchar* object_path, const gchar*, const gchar*,
                              GVariant* parameters, gpointer) {
    const catch_up_signal_taken taken;
    // The subscription names "org.bluez" as the sender, but whether the bus library holds a
    // unicast signal from another peer to that depends on its version: check here too.
    if (!sender_is_bluez(sender_name)) {
        g_print("ignored PropertiesChanged from %s: not the owner of %s\n", text_or_unknown(sender_name),
                BLUEZ_BUS_NAME);
        return;
    }
    if (!variant_has_type(parameters, "(sa{sv}as)", "PropertiesChanged")) return;
    tell_observers(&registry_observer::properties_changed, object_path, parameters);
    // What handling a large one takes (its copies, its printed lines) is given back after; so
    // is what a run of smaller ones took once they add up (a value is printed five times its
    // size, and no event may have been built to give it back). Its size is asked after the
    // observers: a message as the bus library parsed it has none until it is serialised, which
    // the first of them to read it in place does.
    static size_t handled_bytes = 0;  // main loop only
    handled_bytes += g_variant_get_size(parameters);
    if (handled_bytes >= LARGE_BURST_BYTES) {
        give_back_freed_memory_soon();
        handled_bytes = 0;
    }
    const properties_change change(parameters);
    const gchar* interface = change.interface();
    GVariantIter properties;
    g_variant_iter_init(&properties, change.changed());
    if (g_strcmp0(interface, ADAPTER_IFACE) == 0) {
        adapter_changed(connection, &properties);
    } else if (g_strcmp0(interface, ADVERTISING_MANAGER_IFACE) == 0) {
        g_autofree gchar* text = g_variant_print(parameters, TRUE);
        g_print("%s\n", escape_unicode_line_ends(text).c_str());
    } else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0) {
        characteristic_changed(object_path, &properties);
    } else if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
        device_changed(connection, change.changed());
    }
}
