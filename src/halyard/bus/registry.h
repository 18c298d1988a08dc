// The lists of object paths that BlueZ exports for remote objects, and the handlers that
// keep them current.
#pragma once

#include <gio/gio.h>
#include <string>

#include "bus/path_list.h"

// What the registry hands on of BlueZ's object signals once it has checked their sender and
// type, in the main loop. The rooms above it (events, re-registration) subscribe at start-up,
// before the main loop runs, so that the registry calls nothing above itself. A member left
// null is not wanted; observers run in the order they subscribed.
struct registry_observer {
    void (*interfaces_added)(GVariant* parameters) = nullptr;    // (oa{sa{sv}}), from BlueZ
    void (*interfaces_removed)(GVariant* parameters) = nullptr;  // (oas), from BlueZ
    void (*properties_changed)(const gchar* path, GVariant* parameters) = nullptr;  // (sa{sv}as)
    // BlueZ announced an adapter, or a GATT or advertising manager on one.
    void (*adapter_announced)() = nullptr;
};
void registry_subscribe(const registry_observer& observer);

// Prints "Device <address> <alias> Paired: ... Connected: ..." from a Device1 property map.
void print_device_line(GVariant* properties);
// The line that shows a notified characteristic value: each byte as "0x%02x ", then the
// bytes as text (up to the first zero byte, escaped by escape_remote_text) right-aligned in 30
// columns, and a line end.
std::string notified_value_line(const guint8* bytes, gsize length);

// The start-up scan: lists the devices and remote GATT objects of a GetManagedObjects reply.
void get_device_info(GVariant* managed_objects);
// Unlists every object: they were the objects of `old_owner`, which no longer owns "org.bluez"
// (a BlueZ that restarts announces its objects again). Runs in the main loop.
void forget_bluez_objects(const gchar* old_owner);
void interface_add(GDBusConnection* sig, const gchar* sender_name, const gchar* object_path,
                   const gchar* interface, const gchar* signal_name, GVariant* parameters,
                   gpointer user_data);
void interface_remove(GDBusConnection* sig, const gchar* sender_name, const gchar* object_path,
                      const gchar* interface, const gchar* signal_name, GVariant* parameters,
                      gpointer user_data);
void adapter_property_changed(GDBusConnection* connection, const gchar* sender_name,
                              const gchar* object_path, const gchar* interface_name,
                              const gchar* signal_name, GVariant* parameters, gpointer user_data);
