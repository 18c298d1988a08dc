// Which adapter the daemon drives: the first one BlueZ lists, or the one `halyard --adapter`
// names (hciN, or its address). Commands, the GATT application and the advertisement all use
// it; a named adapter that is absent is waited for, never replaced by another.
#pragma once

#include <gio/gio.h>
#include <string>

// Start-up, before any thread: "hciN" or an address (any case). False for anything else.
bool adapter_choice_set(const char* text);
// The name as given (empty: none was given, the first adapter is the one).
const std::string& adapter_choice();
// Whether the adapter at `path` with the Adapter1 properties `properties` (a{sv}) is the one.
bool adapter_choice_matches(const gchar* path, GVariant* properties);
// What lines and events call the wanted adapter: "hci1", "AA:BB:CC:DD:EE:FF" or "adapter".
std::string adapter_choice_label();
// One line and one "adapter-missing" event: `owner` lists no adapter that is the one. Printed
// once per owner.
void adapter_choice_report_missing(const std::string& owner);
