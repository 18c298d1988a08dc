// The LE advertisement of the daemon's own GATT application.
#pragma once

#include <gio/gio.h>
#include <string>
#include <vector>

#include "bus/reregistration.h"

// "advertise on|off".
int gatt_advertise(GDBusConnection* conn, const char* status);
// "advertise-set KEY VALUE..." (scripting protocol): changes the advertisement's content; one
// that is on is registered again so that BlueZ takes the change.
int gatt_advertise_set(GDBusConnection* conn, const std::string& key,
                       const std::vector<std::string>& values);

// True while the advertisement is exported and registered with the current owner of
// "org.bluez": a further "advertise on" has nothing to do. Under the command turn.
bool gatt_advertisement_registered();
// Called in the main loop when BlueZ released (dropped) the advertisement; set at start-up.
void gatt_advertisement_on_release(void (*listener)());

// Re-registration with a new owner of "org.bluez" (bus/reregistration.h): the advertisement is
// pending while it is exported here but not registered with `owner`.
bool gatt_advertisement_pending(const std::string& owner);
reregistration gatt_advertisement_reregister(GDBusConnection* conn, const std::string& owner);
// Start-up, before the main loop runs: adds the advertisement's step.
void gatt_advertisement_reregistration_subscribe();

// Handler of the exported advertisement object; runs in the main loop.
void gatt_advertise_method_call(GDBusConnection* conn, const gchar* sender,
                                const gchar* object_path, const gchar* interface_name,
                                const gchar* method_name, GVariant* parameters,
                                GDBusMethodInvocation* invocation, gpointer user_data);
