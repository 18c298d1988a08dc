// The lists of object paths that BlueZ exports for remote objects, and the handlers that
// keep them current.
#pragma once

#include <gio/gio.h>
#include <string>

#include "bus/bus.h"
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
    // A new owner's objects were listed (its GetManagedObjects reply). The differences to what
    // was listed before reach interfaces_removed and interfaces_added as if BlueZ had
    // signalled them: first every object gone, then this, then every object new.
    void (*objects_listed)(GVariant* managed_objects) = nullptr;
};
void registry_subscribe(const registry_observer& observer);

// The Address of a listed device that equals `address` without regard to case, as BlueZ
// spells it; false when no listed device has it. Learnt from BlueZ's announcements, so it
// costs no bus call. Any thread.
bool registry_listed_address(const std::string& address, std::string* as_listed);

// Prints "Device <address> <alias> Paired: ... Connected: ..." from a Device1 property map.
void print_device_line(GVariant* properties);
// The same from a view of Address, Alias, Paired and Connected, in that order.
void print_device_line(const vardict_view& device);
// The same line from the four values (null texts print as "(unknown)").
void print_device_fields(const char* address, const char* alias, bool paired, bool connected);
// The same line as text, line end included, for a listing that prints its lines at once.
std::string device_fields_line(const char* address, const char* alias, bool paired, bool connected);
// The line that shows a notified characteristic value: each byte as "0x%02x ", then the
// bytes as text (up to the first zero byte, escaped by escape_remote_text) right-aligned in 30
// columns, and a line end.
std::string notified_value_line(const guint8* bytes, gsize length);

// The start-up scan: lists the devices and remote GATT objects of a GetManagedObjects reply.
void get_device_info(GVariant* managed_objects);
// Follows the owner of "org.bluez" (a bluez_owner_listener, main loop). An owner that gives
// the name up takes its objects with it: they are unlisted. A process that takes the name is
// asked for its objects (GetManagedObjects, without waiting for the reply), which then replace
// the lists whole: devices, the GATT client's attribute lists, and the active device while it
// is still there. It may have exported them before it took the name, when their signals were
// not yet taken, or be the same process taking the name back.
void registry_owner_changed(const gchar* old_owner, const gchar* new_owner);
// Unlists every object of `old_owner`, which no longer owns "org.bluez", and keeps what was
// listed until the next owner's objects arrive, to tell the differences.
void forget_bluez_objects(const gchar* old_owner);
void interface_add(GDBusConnection* sig, const gchar* sender_name, const gchar* object_path,
                   const gchar* interface, const gchar* signal_name, GVariant* parameters,
                   gpointer user_data);
void interface_remove(GDBusConnection* sig, const gchar* sender_name, const gchar* object_path,
                      const gchar* interface, const gchar* signal_name, GVariant* parameters,
                      gpointer user_data);
// PropertiesChanged of every BlueZ interface under the adapter (the adapter's own, its devices',
// their GATT characteristics), not only the adapter's: the name is the one the daemon has
// always subscribed it under.
void adapter_property_changed(GDBusConnection* connection, const gchar* sender_name,
                              const gchar* object_path, const gchar* interface_name,
                              const gchar* signal_name, GVariant* parameters, gpointer user_data);
