// Adapter and device control: the bodies of the adapter and device commands.
#pragma once

#include <gio/gio.h>

#include "bus/device_lookup.h"
#include "bus/registry.h"

int btctl_power(GDBusConnection* conn, const gchar* value);
// When a command of this daemon last asked for the adapter off (g_get_monotonic_time), 0 if
// never: a power-off that follows it is the board's own, not another client's. Any thread.
gint64 btctl_power_off_asked_us();
int btctl_discoverable(GDBusConnection* conn, const gchar* value);
int btctl_pairable(GDBusConnection* conn, const gchar* value);
int btctl_scan(GDBusConnection* conn, const gchar* value);
// `code` (scripting protocol only): a PIN or passkey for this one pairing.
int btctl_pair(GDBusConnection* conn, const gchar* value, const gchar* code = nullptr);
int btctl_remove(GDBusConnection* conn, const gchar* value);
int btctl_connect(GDBusConnection* conn, const gchar* value, const gchar* connect_change);
int btctl_devices(GDBusConnection* conn);
// "trust" / "untrust" (scripting protocol only): the device's Trusted property.
int btctl_trust(GDBusConnection* conn, const gchar* value, bool trusted);
// "show" (scripting protocol only): the adapter's properties as one record.
int btctl_show(GDBusConnection* conn);
// The "adapter" record of an Adapter1 property map (a{sv}) at `path`, to the active reply.
void btctl_reply_adapter(GVariant* properties, const gchar* path);
