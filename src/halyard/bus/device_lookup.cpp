/*
 * Searches a snapshot of a path list one device at a time, asking BlueZ over the bus for what it
 * compares and returning the first path that matches, or an empty reference. Paths of an adapter
 * the daemon does not drive are passed over before a bus call is spent on them. The searches by
 * address and by connection skip a device that fails to answer, while the search for the paired
 * device ends at the first failed call.
 */
#include "bus/device_lookup.h"

#include "bus/adapter_scope.h"
#include "bus/bus.h"

path_ref find_device(GDBusConnection* conn, const path_list& source, const gchar* address) {
    if (!address) return {};
    for (const path_ref& path : source.snapshot()) {
        if (!adapter_drives(path.get())) continue;
        g_autoptr(GVariant) reply = bluez_call(conn, path, PROPERTIES_IFACE, "Get",
                                               g_variant_new("(ss)", DEVICE_IFACE, "Address"), nullptr);
        // A device may vanish between the snapshot and the call: that costs this candidate, not
        // the search.
        if (!reply || !variant_has_type(reply, "(v)", "Get reply")) continue;
        g_autofree gchar* device_address = reply_dup_string(reply);
        // Case counts here, so a lower-case request misses an Address in upper case.
        if (g_strcmp0(device_address, address) == 0) return path;
    }
    return {};
}

path_ref find_connect_device(GDBusConnection* conn) {
    for (const path_ref& path : m_devlist.snapshot()) {
        if (!adapter_drives(path.get())) continue;
        g_autoptr(GVariant) reply = bluez_call(conn, path, PROPERTIES_IFACE, "Get",
                                               g_variant_new("(ss)", DEVICE_IFACE, "Connected"), nullptr);
        if (!reply || !variant_has_type(reply, "(v)", "Get reply")) {
            g_print("wrong device information\n");
            continue;
        }
        const bool connected = reply_bool(reply);
        g_print("Device %s %s\n", path.get(), connected ? "Connected: True" : "Connected: False");
        if (connected) return path;
    }
    return {};
}

path_ref find_paired_device(GDBusConnection* conn, const path_list& source, const gchar* active) {
    std::vector<path_ref> paths = source.snapshot();
    // Filtered before the empty check, so that a list holding only another adapter's devices
    // counts as empty too.
    std::erase_if(paths, [](const path_ref& path) { return !adapter_drives(path.get()); });
    if (paths.empty()) {
        g_message("Source list is empty");
        return {};
    }
    g_message("active device = %s", active ? active : "(none)");
    for (const path_ref& path : paths) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = bluez_call(conn, path, PROPERTIES_IFACE, "GetAll",
                                               g_variant_new("(s)", DEVICE_IFACE), &error);
        if (!reply) {
            g_message("Wrong device information: %s", error ? error->message : "no reply");
            return {};
        }
        g_autoptr(GVariant) properties = nullptr;
        if (variant_has_type(reply, "(a{sv})", "GetAll reply"))
            g_variant_get(reply, "(@a{sv})", &properties);
        const bool paired = vardict_bool(properties, "Paired");
        g_message("Device %s %s", path.get(), paired ? "Paired: True" : "Paired: False");
        // A null active matches nothing, though the loop still queries and logs the devices.
        if (paired && active && g_strcmp0(path, active) == 0) {
            g_message("Break for find paired device");
            return path;
        }
    }
    return {};
}
