// Decoders of the common advertising formats: sensor measurements out of an advertising
// report's manufacturer and service data. Pure logic (no bus, no GLib): the daemon hands the
// bytes in, the decoders hand named measurements back.
//
// Families, one source each: BTHome v2, plain and AES-CCM encrypted (bthome.cpp); iBeacon and
// Eddystone UID, URL, TLM and EID (beacons.cpp); the Bluetooth SIG's Battery and
// Environmental Sensing service data and the Temperature, Humidity and Battery Level
// characteristics advertised as service data (sig_services.cpp).
//
// A frame a decoder recognises but cannot read gives `error` (why), with the measurements read
// before the fault (each of them whole); a frame no decoder recognises gives nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using decoder_bytes = std::vector<uint8_t>;

struct measurement {
    enum class type { number, text, flag };
    std::string name;  // "temperature"; a second one of a name is "temperature_2"
    type kind = type::number;
    double value = 0;       // number: the value in `unit`
    int decimals = 0;       // number: digits after the point the format carries
    std::string text;       // text
    bool flag = false;      // flag
    const char* unit = nullptr;  // number: "°C", "%", ...; null for counts and states
};

struct decoded_advert {
    std::string format;  // "bthome", "ibeacon", "eddystone-uid", ...; empty: nothing decoded
    std::vector<measurement> measurements;
    std::string error;   // non-empty: the frame is malformed (or cannot be read), and why
    bool encrypted = false;  // BTHome: the frame came encrypted
    bool empty() const { return format.empty(); }
};

// What one advertising report carries, as BlueZ reports it.
struct advert_frames {
    std::string_view address;  // "AA:BB:CC:DD:EE:FF": BTHome's nonce includes it
    std::vector<std::pair<uint16_t, std::string_view>> manufacturer;  // company id, data
    std::vector<std::pair<std::string_view, std::string_view>> service;  // UUID text, data
};

inline constexpr size_t BTHOME_KEY_SIZE = 16;
// The BTHome key of a device (BTHOME_KEY_SIZE bytes), or null when none is known.
using decoder_key_lookup = std::function<const uint8_t*(std::string_view address)>;

// Every frame of the report in turn, in the order BTHome, iBeacon, Eddystone, SIG services: the
// first one a decoder recognises fills `out`. False when none did (`out` then empty).
bool decode_advert(const advert_frames& frames, const decoder_key_lookup& key_of, decoded_advert* out);

// The 16-bit form of a UUID in BlueZ's text form ("0000fcd2-0000-1000-8000-00805f9b34fb", or
// "fcd2"); false for any other UUID.
bool decoder_uuid16(std::string_view uuid, uint16_t* out);
// "AA:BB:CC:DD:EE:FF" as six bytes, most significant first.
bool decoder_address(std::string_view text, uint8_t out[6]);

// Each family on its own, for the tests and the fuzz target. `mac` (6 bytes, as decoder_address
// gives) and `key` (null: none known) serve encrypted frames only.
void decode_bthome(const uint8_t* data, size_t size, const uint8_t* mac, const uint8_t* key, decoded_advert* out);
// False when the data is no iBeacon frame (other data of the same company).
bool decode_ibeacon(const uint8_t* data, size_t size, decoded_advert* out);
void decode_eddystone(const uint8_t* data, size_t size, decoded_advert* out);
// False for a UUID this family does not read.
bool decode_sig_service(uint16_t uuid, const uint8_t* data, size_t size, decoded_advert* out);

// Helpers the families share.
void decoded_add_number(decoded_advert* out, const char* name, double value, int decimals, const char* unit);
void decoded_add_text(decoded_advert* out, const char* name, std::string text);
void decoded_add_flag(decoded_advert* out, const char* name, bool flag);
std::string decoder_hex(const uint8_t* data, size_t size);
// "0x0e": a byte or id as the error texts show it.
std::string decoder_hex_byte(uint8_t value);
// A number with its decimals, as the text form shows it ("25.06").
std::string measurement_number_text(const measurement& m);
