// The registry: the lists of the objects BlueZ exports for remote devices, filled by the
// start-up scan and kept current by BlueZ's object signals, whose sender and type it checks
// before its observers see them. The index of addresses (registry_index), the lists of a new
// owner (registry_owner), the log lines (registry_lines) and the reconnect
// (registry_reconnect) are modules of their own.
#include "bus/registry.h"

#include <string>

#include "bus/adapter_scope.h"
#include "bus/bus.h"
#include "bus/bus_state.h"
#include "bus/catch_up.h"
#include "bus/memory_return.h"
#include "bus/registry_internal.h"
#include "bus/remote_text.h"

std::vector<registry_observer> registry_observers;

path_list* registry_gatt_list(const gchar* interface) {
    if (g_strcmp0(interface, SERVICE_IFACE) == 0) return &m_gatt_servlist;
    if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0) return &m_gatt_charlist;
    if (g_strcmp0(interface, DESCRIPTOR_IFACE) == 0) return &m_gatt_desclist;
    return nullptr;
}

void registry_subscribe(const registry_observer& observer) { registry_observers.push_back(observer); }

void get_device_info(GVariant* reply) {
    if (!reply) {
        g_print("GetManagedObjects failed: no reply\n");
        return;
    }
    if (!variant_has_type(reply, "(a{oa{sa{sv}}})", "GetManagedObjects reply")) return;

    for_each_managed_interface(
        reply, [](const gchar* path, const gchar* interface, GVariant* properties) {
            if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
                const vardict_view device(properties, {"Address", "Alias", "Paired", "Connected"});
                // Every adapter's devices are listed, the driven one's alone are shown.
                if (adapter_drives(path)) print_device_line(device);
                m_devlist.append(path);
                registry_note_address(path, device.string(0));
            } else if (path_list* list = registry_gatt_list(interface)) {
                registry_print_gatt_object(interface, path, properties);
                list->append(path);
            }
            return true;
        });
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
            registry_note_address(path, properties);
            if (!adapter_drives(path)) return true;
            // One complete line in one write: the listener thread prints device lines too,
            // and a line built in two pieces could be split by one of them.
            g_autofree gchar* address = vardict_dup_string(properties, "Address");
            g_autofree gchar* alias = vardict_dup_string(properties, "Alias");
            g_print("Device %s %s\n", remote_text_or_unknown(address).c_str(),
                    remote_text_or_unknown(alias).c_str());
        } else if (path_list* list = registry_gatt_list(interface)) {
            registry_print_gatt_object(interface, path, properties);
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
            registry_drop_address(path);
        } else if (path_list* list = registry_gatt_list(interface)) {
            list->unlink_first(path);
        }
    }
    give_back_memory_of_gone_paths();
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
    // Another adapter's changes and its devices' are not the daemon's: its Powered must not
    // reconnect the active device, its devices' connections must not choose it.
    if ((g_strcmp0(interface, ADAPTER_IFACE) == 0 || g_strcmp0(interface, DEVICE_IFACE) == 0) &&
        !adapter_drives(object_path))
        return;
    if (g_strcmp0(interface, ADAPTER_IFACE) == 0) {
        registry_adapter_changed(connection, &properties);
    } else if (g_strcmp0(interface, ADVERTISING_MANAGER_IFACE) == 0) {
        g_autofree gchar* text = g_variant_print(parameters, TRUE);
        g_print("%s\n", escape_unicode_line_ends(text).c_str());
    } else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0) {
        registry_characteristic_changed(object_path, &properties);
    } else if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
        registry_device_changed(connection, change.changed());
    }
}
