// Which of BlueZ's objects belong to the adapter the daemon drives (m_adapter): the adapter and
// everything under its path, its devices and their GATT objects. The object copy and the
// registry's lists hold every adapter's objects as BlueZ announces them, so that a change of
// adapter (a named one that appears later, a new owner whose first adapter is another) needs
// no new reading of BlueZ's objects; listings, lookups and events take only those in scope.
#pragma once

#include <string>

// Whether `path` is the driven adapter's or under it: one compare of its start with the
// adapter's path, whatever the number of objects. False while no adapter is known.
bool adapter_drives(const char* path);
inline bool adapter_drives(const std::string& path) { return adapter_drives(path.c_str()); }
// The name of the adapter that an object belongs to: "hci1" for "/org/bluez/hci1",
// "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_FF" and the GATT objects under it. A device's adapter is
// the path before its "/dev_" part; any other path is taken as an adapter's own. Empty for
// null or "/".
std::string adapter_name_of(const char* path);
