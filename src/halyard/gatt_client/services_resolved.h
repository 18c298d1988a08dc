// Which connected devices BlueZ has not resolved the services of yet. A GATT client command
// that comes right after a connection would otherwise find no attributes and fail; with this
// it waits for the resolution, up to its request's time-out. Written by the main loop from
// BlueZ's signals, read by the command threads.
#pragma once

#include <gio/gio.h>

// Before the main loop runs: follows BlueZ's devices through the registry's signals.
void services_resolved_subscribe();
// Start-up: the devices of BlueZ's object list.
void services_resolved_scanned(GVariant* managed_objects);
// Command thread: while the device at `path` is connected and not resolved, waits until it is,
// until it is no longer connected, or until `deadline` (g_get_monotonic_time).
enum class services_wait { not_needed, ended, timed_out };
services_wait services_resolved_wait(const gchar* path, gint64 deadline);
