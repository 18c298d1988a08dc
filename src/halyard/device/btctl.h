// Adapter and device control: the device lookups and the bodies of the adapter and device
// commands.
#pragma once

#include <gio/gio.h>

#include "bus/registry.h"

// The listed device whose "Address" equals `address` exactly, or null.
path_ref find_device(GDBusConnection* conn, const path_list& source, const gchar* address);
// The first device of m_devlist that reports itself connected, or null.
path_ref find_connect_device(GDBusConnection* conn);
// The listed device that is paired and is `active`, or null. Logs at the message level.
path_ref find_paired_device(GDBusConnection* conn, const path_list& source, const gchar* active);

int btctl_power(GDBusConnection* conn, const gchar* value);
int btctl_discoverable(GDBusConnection* conn, const gchar* value);
int btctl_pairable(GDBusConnection* conn, const gchar* value);
int btctl_scan(GDBusConnection* conn, const gchar* value);
int btctl_pair(GDBusConnection* conn, const gchar* value);
int btctl_remove(GDBusConnection* conn, const gchar* value);
int btctl_connect(GDBusConnection* conn, const gchar* value, const gchar* connect_change);
int btctl_devices(GDBusConnection* conn);
// "show" (scripting protocol only): the adapter's properties as one record.
int btctl_show(GDBusConnection* conn);
