// What the modules of the daemon's events share among themselves: reading entries of
// BlueZ's property maps, what later events name (a device path's address, an attribute path's
// UUID), the suppression of a read's own echo, and the hooks between the BlueZ events and the
// GATT server's. Not for other rooms.
#pragma once

#include <gio/gio.h>
#include <string>

struct event;

std::string event_string_entry(GVariant* dict, const char* key);
bool event_bool_entry(GVariant* properties, const char* key, bool* value);
inline const char* event_or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }
// A byte array as the field `name` (an empty one for any other value).
void event_add_bytes(event& e, const char* name, GVariant* value);

// The address of the device that `path` is or lies under, or "" when it is not known; the UUID
// of an attribute path (daemon_events.cpp). Any thread.
std::string event_address_of(const std::string& path);
std::string event_uuid_of(const std::string& path);

// The read echo (events_read_echo.cpp): BlueZ changes a characteristic's Value on a read too,
// which is no notification. Any thread.
void read_echo_set_notifying(const gchar* path, bool on);
// True when a Value change of `path` to `bytes` is a notification.
bool read_echo_is_notification(const gchar* path, GVariant* bytes);
// The attribute is gone, or every attribute with its owner.
void read_echo_forget(const gchar* path);
void read_echo_forget_all();

// The centrals that use the daemon's own attributes (events_gatt_server.cpp): a device that is
// removed or disconnects is one no longer.
void events_central_gone(const gchar* path);
void events_central_changed(const gchar* path, GVariant* changed);

// The state readers of the kinds that tell of a state (event_state_readers.cpp).
void events_register_state_readers();
