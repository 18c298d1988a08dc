// The daemon's GATT commands: the client side, which works on the attributes of the connected
// remote device, and the server side, which exports the daemon's own GATT application.
#pragma once

#include <gio/gio.h>

// ---------------------------------------------------------------------------------------------
// GATT client (gatt_client.cpp)
// ---------------------------------------------------------------------------------------------

// A remote attribute found by UUID. Both fields borrow run-long strings: the path is the
// registry's interned string, the interface one of the three GATT interface names. Both null
// means "not found".
struct gatt_struct {
    const gchar* object_path;
    const gchar* iface;
};

// "list-attributes": prints the GATT tree of the listed device whose "Address" is `address`.
int list_serviceinfo(GDBusConnection* conn, const gchar* address);

// The first service, then characteristic, then descriptor of the first connected device whose
// "UUID" equals `uuid` exactly.
gatt_struct find_objectPath(GDBusConnection* conn, const gchar* uuid);

// "ble-read", "ble-write" and "notify" on one attribute of the connected device.
int gatt_read(GDBusConnection* conn, const gchar* uuid);
int gatt_write(GDBusConnection* conn, const gchar* uuid, const gchar* value_in);
int notify_change(GDBusConnection* conn, const gchar* uuid, const gchar* notify_state);

// The bytes written for a value text: every character as it is, then one zero byte, so "A"
// is sent as 0x41 0x00 and "" as 0x00. Returns a floating "ay".
GVariant* gatt_value_bytes(const gchar* text);
