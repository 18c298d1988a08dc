// What the registry's modules share among themselves: the observers, the index of listed
// addresses, the GATT lists by interface, and the lines and reactions of BlueZ's property
// changes. Not for other rooms.
#pragma once

#include <gio/gio.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/path_list.h"

struct registry_observer;  // registry.h, which every module of the registry includes first

// Written before the main loop runs (registry_subscribe), then only read.
extern std::vector<registry_observer> registry_observers;

template <typename Member, typename... Args>
void tell_observers(Member member, Args... args) {
    for (const registry_observer& observer : registry_observers)
        if (observer.*member) (observer.*member)(args...);
}

// The index of listed devices' addresses (registry_index.cpp). Main loop writes, any thread
// reads through registry_listed_address.
void registry_note_address(const gchar* path, GVariant* properties);
void registry_note_address(const gchar* path, const gchar* address);
void registry_drop_address(const gchar* path);
// Replaces the whole index: Address by device path.
void registry_replace_addresses(std::unordered_map<std::string, std::string>&& addresses);

// The list of a remote GATT interface, or null for any other interface.
path_list* registry_gatt_list(const gchar* interface);
// The three lines that announce a remote or local GATT object (registry_lines.cpp).
void registry_print_gatt_object(const gchar* interface, const gchar* path, GVariant* properties);

// The lines of BlueZ's property changes and what follows them (registry_lines.cpp): Powered on
// reconnects the active device, a device's Connected looks the active device up again
// (registry_reconnect.cpp).
void registry_adapter_changed(GDBusConnection* connection, GVariantIter* properties);
void registry_characteristic_changed(const gchar* object_path, GVariantIter* properties);
void registry_device_changed(GDBusConnection* connection, GVariant* properties);
void registry_reconnect_active_device(GDBusConnection* connection);
void registry_look_up_active_device(GDBusConnection* connection);
