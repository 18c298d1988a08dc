// Bluetooth identifiers as scripts write them: device addresses and attribute UUIDs.
#pragma once

#include <string>

// True for "XX:XX:XX:XX:XX:XX" with hex digits of either case.
bool bt_address_valid(const std::string& text);

// A UUID in the lower-case 128-bit form BlueZ uses: a 16- or 32-bit UUID ("2a37", "0x2A37",
// "00002A37") is put into the Bluetooth base UUID, a 128-bit one is lower-cased. Any other
// text is returned as it is (a lookup then finds nothing, as before).
std::string bt_uuid_expand(const std::string& text);

// The short form of a 128-bit UUID on the Bluetooth base ("2a6e", or 8 digits for a 32-bit
// one); empty for any other UUID (and for null). Records carry it beside the 128-bit form.
std::string bt_uuid_short(const char* uuid);
