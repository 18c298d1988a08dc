// What the advertisement carries beyond its type and name: the GATT file's "advertisement"
// entry, changed at run time by "advertise-set". Without either, the advertisement is the
// built-in one (the type and the adapter's alias) and nothing here applies.
#pragma once

#include <gio/gio.h>
#include <string>
#include <vector>

// True when the file or "advertise-set" gave the advertisement a content of its own.
bool advertisement_has_content();
// The local name that content sets, or empty for the adapter's alias.
std::string advertisement_local_name();
// Adds the content's properties (all but LocalName) to an a{sv} under construction: Type,
// ServiceUUIDs, ManufacturerData, ServiceData, Appearance, Includes, Discoverable.
void advertisement_add_properties(GVariantBuilder* properties);
// "advertise-set KEY VALUE...": local_name NAME, manufacturer_data [ID VALUE]...,
// service_data [UUID VALUE]..., service_uuids [UUID]...; each replaces what the key held, for as
// long as the daemon runs. Returns false with the reason for a bad key or value.
bool advertisement_set(const std::string& key, const std::vector<std::string>& values,
                       std::string* reason);
