// Bonds: the board's own pairing, made pairable for it so that it leaves a bond, and trusted
// after it by policy.
#pragma once

#include <gio/gio.h>

// The Pair call of `pair` on `device` (a path; `address` as the user gave it), with `code` (null
// or empty: none) for a PIN or passkey that BlueZ asks for meanwhile. Makes the adapter pairable for the call when it is not
// and switches it off again after. Returns Pair's reply, or null with `error` set.
GVariant* bond_pair_device(GDBusConnection* conn, const gchar* device, const gchar* address, const gchar* code,
                           GError** error);
