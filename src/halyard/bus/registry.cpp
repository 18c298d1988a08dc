#include "bus/registry.h"

#include <algorithm>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>

#include "bus/bus.h"
#include "bus/device_lookup.h"
#include "bus/remote_text.h"
#include "bus/sparse_table.h"
#include "core/halyard.h"

namespace {

std::vector<registry_observer> observers;  // written before the main loop runs

template <typename Member, typename... Args>
void tell_observers(Member member, Args... args) {
    for (const registry_observer& observer : observers)
        if (observer.*member) (observer.*member)(args...);
}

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

    if (from_bluez) tell_observers(&registry_observer::interfaces_added, parameters);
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
            tell_observers(&registry_observer::adapter_announced);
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
    tell_observers(&registry_observer::interfaces_removed, parameters);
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

void registry_subscribe(const registry_observer& observer) { observers.push_back(observer); }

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
    tell_observers(&registry_observer::properties_changed, object_path, parameters);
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
