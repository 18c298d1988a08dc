// The devices the daemon keeps connected. The kept set is shared: the command bodies change it
// and the listings read it. Everything else of the keeper lives in the main loop: it learns of
// losses from BlueZ's signals, connects with asynchronous calls on the main context and paces
// its attempts with one GLib timeout, so no thread waits for BlueZ on its behalf and a Connect
// that BlueZ answers late holds neither the main loop nor the command turn.
#pragma once

#include <gio/gio.h>
#include <string>
#include <vector>

#include "keeper/keep_policy.h"

// Start-up, before the scripting socket serves: where the kept set lives, and reading it. A
// damaged file is put aside (kept.json.bad) with one line, and the set starts empty.
void keeper_load(const std::string& state_dir);
// Subscribes to BlueZ's owner and the registry's signals; before the main loop runs.
void keeper_subscribe();
// Start-up: the scan's GetManagedObjects reply (or null), which keeper_start then takes the kept
// devices' state from, instead of asking BlueZ again.
void keeper_objects_scanned(GVariant* managed_objects);
// Start-up, after the registry's scan: looks the kept devices up and connects them.
void keeper_start(GDBusConnection* conn);

// Any thread. Adds a kept device or replaces its options; the file is written before the main
// loop acts on it. False with `error` when the file cannot be written (the set is unchanged).
bool keeper_keep(const keep_request& request, std::string* error);
enum class keeper_forget_result { forgotten, not_kept, not_saved };
// Stops keeping `address` (normal form): no attempts from now on. A connection stays up.
keeper_forget_result keeper_forget(const std::string& address, std::string* error);
// The kept addresses, in the order they were first kept.
std::vector<std::string> keeper_addresses();
bool keeper_is_kept(const char* address);
