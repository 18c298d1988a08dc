// The decoded form of a device's advertising data, for advert events and device records: the
// decoders fed from the daemon's copy of the device, with the BTHome keys of the keys file.
#pragma once

#include <json-glib/json-glib.h>

#include <string>
#include <vector>

#include "common/json_reader.h"

#include "decoders/advert_decoding.h"

class property_map;

// Reads the keys file: a JSON object of device addresses and their 16-byte keys as 32 hex
// digits, {"54:48:E6:8F:80:A5": "231d39c1d7cc1ab1aee224cd096db932"}. Called once at start-up,
// before any report is decoded. False with every fault (none shows a key) for a file it refuses;
// nothing is loaded then.
bool advert_keys_load(const char* path, std::vector<json_fault>* faults);
// How many keys the file gave.
size_t advert_keys_count();

// Decodes what `device` advertises now. False (out empty) when no decoder knows its data.
bool advert_decode_device(const property_map& device, decoded_advert* out);

// The "decoded" member: {"format":..., NAME: {"value":..., "unit":...}, ..., "decode_error":...}.
// A new object the caller owns.
JsonObject* advert_decoded_object(const decoded_advert& decoded);
// The text form: "format=bthome,temperature=25.06,..." (units only in JSON).
std::string advert_decoded_text(const decoded_advert& decoded);
