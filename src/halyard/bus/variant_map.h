// Dictionaries of variants from BlueZ (ManufacturerData a{qv}, ServiceData a{sv},
// AdvertisingData a{yv}) as texts: what records and events show of them.
#pragma once

#include <gio/gio.h>
#include <string>
#include <utility>
#include <vector>

using text_entries = std::vector<std::pair<std::string, std::string>>;

// Lower-case hex digits, two per byte, no prefix.
std::string bytes_hex(const void* bytes, size_t length);
// A value as text: a byte array (also inside a variant) as hex, a string as it is, anything
// else in GLib's text form.
std::string variant_value_text(GVariant* value);
// The entries of a{qv}, a{yv} or a{sv} in order: 16-bit keys as "0x004c", 8-bit ones as "0x16",
// string keys as they are; values by variant_value_text. False (nothing added) for any other
// type.
bool variant_dict_entries(GVariant* value, text_entries* entries);
