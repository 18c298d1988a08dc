// The GATT client: the commands on a remote device's attributes.
#pragma once

#include <gio/gio.h>
#include <string>

#include "bus/registry.h"
#include "common/result_codes.h"

// A remote attribute found by UUID: the path holds the registry's string, the interface is one
// of the three GATT interface names. Both null means "not found".
struct gatt_struct {
    path_ref object_path;
    const gchar* iface;
};

// "list-attributes": prints the GATT tree of the listed device whose "Address" is `address`.
int list_serviceinfo(GDBusConnection* conn, const gchar* address);

// The device a command acts on: the one at `path`, which the caller has found already (no
// lookup by bus calls); else the listed device whose "Address" is `address`, looked up by bus
// calls; else the first connected device.
struct gatt_device {
    const gchar* path = nullptr;
    const gchar* address = nullptr;
};

// The first service, then characteristic, then descriptor whose "UUID" equals `uuid` exactly,
// of `device`.
gatt_struct find_objectPath(GDBusConnection* conn, const gchar* uuid, const gatt_device& device = {});

// "ble-read", "ble-write" and "notify" on one attribute of the connected device, or of the
// device the scripting protocol's option names.
int gatt_read(GDBusConnection* conn, const gchar* uuid, const gatt_device& device = {});
int gatt_write(GDBusConnection* conn, const gchar* uuid, const gchar* value_in);
// Writes exactly `length` bytes.
int gatt_write_bytes(GDBusConnection* conn, const gchar* uuid, const guint8* bytes, gsize length,
                     const gatt_device& device);
int notify_change(GDBusConnection* conn, const gchar* uuid, const gchar* notify_state,
                  const gatt_device& device = {});

// The bytes written for a value text: every character as it is, then one zero byte, so "A"
// is sent as 0x41 0x00 and "" as 0x00. Returns a floating "ay".
GVariant* gatt_value_bytes(const gchar* text);
