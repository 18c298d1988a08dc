// Bluetooth identifiers and values as people and scripts write them, one grammar for every
// place that takes them: the scripting socket, the GATT file, the agent file, keep's arguments
// (docs/protocol.md, "Identifiers and values"). Written with the C library only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A device address: "XX:XX:XX:XX:XX:XX" with hex digits of either case.
bool bt_address_valid(const std::string& text);
// The same address with upper-case digits, as BlueZ spells it.
std::string bt_address_upper(const std::string& text);

// A UUID in the lower-case 128-bit form BlueZ uses, or "" when `text` is none: a 16- or 32-bit
// UUID (4 or 8 hex digits, "0x" or "0X" before them allowed: "2a37", "0x2A37", "00002A37") is
// put into the Bluetooth base UUID; a 128-bit one (8-4-4-4-12 hex digits, no prefix) is
// lower-cased.
std::string bt_uuid_normalize(const std::string& text);
// The same, but any other text is returned as it is (a lookup then finds nothing).
std::string bt_uuid_expand(const std::string& text);
// The short form of a 128-bit UUID on the Bluetooth base ("2a6e", or 8 digits for a 32-bit
// one); empty for any other UUID (and for null). Records carry it beside the 128-bit form.
std::string bt_uuid_short(const char* uuid);

// An attribute or advertising value: "0x0102", "0X0102" and "hex:0102" are hex (an even number
// of digits of either case, none at all for no bytes); "text:0x01" is the text after "text:";
// any other word is text as it stands.
struct bt_value_spelling {
    bool hex = false;
    std::string body;  // the digits, or the text
};
bt_value_spelling bt_value_split(const std::string& word);
// The bytes of hex digits; false with a reason for an odd number of digits or a character that
// is not a hex digit.
bool bt_hex_decode(const std::string& digits, std::vector<uint8_t>* bytes, std::string* reason);
