// The lookups that map an address, a connection state or the active device to a listed device.
// Each asks BlueZ for the properties it compares, so it makes bus calls: never under a lock.
// Only the devices of the adapter the daemon drives are looked at (bus/adapter_scope.h).
#pragma once

#include <gio/gio.h>

#include "bus/path_list.h"

// The listed device whose "Address" equals `address` exactly, or null.
path_ref find_device(GDBusConnection* conn, const path_list& source, const gchar* address);
// The first device of m_devlist that reports itself connected, or null.
path_ref find_connect_device(GDBusConnection* conn);
// The listed device that is paired and is `active`, or null. Logs at the message level.
path_ref find_paired_device(GDBusConnection* conn, const path_list& source, const gchar* active);
