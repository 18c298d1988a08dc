// Beacons: iBeacon (manufacturer data of company 0x004C, type 0x02, length 0x15: a proximity
// UUID, major, minor and the measured power at 1 m) and Eddystone (service data of UUID 0xFEAA:
// UID, URL, TLM and EID frames; multi-byte fields big-endian).
#include <cstdio>

#include "decoders/advert_decoding.h"

namespace {

// Type and length bytes, 16 of UUID, 2 of major, 2 of minor and 1 of power: 2 + 16 + 2 + 2 + 1 =
// 23.
constexpr size_t IBEACON_SIZE = 23;

// Holds at most four bytes; with more, the first ones would be shifted out. The bytes 0x0b 0xb8
// give 3000.
uint32_t big_endian(const uint8_t* data, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | data[i];
    return value;
}

// Reads 16 bytes, so the caller must have checked the size. The 32 digits are split 8-4-4-4-12.
std::string uuid_text(const uint8_t* data) {
    const std::string hex = decoder_hex(data, 16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

void eddystone_uid(const uint8_t* data, size_t size, decoded_advert* out) {
    // Set before the size check, so that a malformed frame still tells which kind it was.
    out->format = "eddystone-uid";
    // 20 bytes with the two reserved ones; some beacons leave those out.
    if (size != 18 && size != 20) {
        out->error = "UID frame of " + std::to_string(size) + " bytes (18 or 20 expected)";
        return;
    }
    // The power is a signed byte: 0xee is -18 dBm, and without the cast it would read 238.
    decoded_add_number(out, "tx_power", static_cast<int8_t>(data[1]), 0, "dBm");
    decoded_add_text(out, "namespace", decoder_hex(data + 2, 10));
    // Ends at byte 17, so the shorter frame of 18 bytes is enough and the reserved two are never
    // read.
    decoded_add_text(out, "instance", decoder_hex(data + 12, 6));
}

void eddystone_url(const uint8_t* data, size_t size, decoded_advert* out) {
    static const char* const schemes[] = {"http://www.", "https://www.", "http://", "https://"};
    static const char* const expansions[] = {".com/", ".org/", ".edu/", ".net/", ".info/", ".biz/", ".gov/",
                                             ".com",  ".org",  ".edu",  ".net",  ".info",  ".biz",  ".gov"};
    out->format = "eddystone-url";
    // The lower bound covers the type, power and scheme bytes read below; a frame of exactly 3
    // gives the bare scheme.
    if (size < 3 || size > 20) {
        out->error = "URL frame of " + std::to_string(size) + " bytes (3 to 20 expected)";
        return;
    }
    if (data[2] >= std::size(schemes)) {
        out->error = "unknown URL scheme prefix " + decoder_hex_byte(data[2]);
        return;
    }
    std::string url = schemes[data[2]];
    for (size_t i = 3; i < size; ++i) {
        const uint8_t c = data[i];
        if (c < std::size(expansions)) {
            url += expansions[c];
        } else if (c <= 0x20 || c >= 0x7f) {
            out->error = "reserved byte " + decoder_hex_byte(c) + " in the URL at byte " + std::to_string(i);
            return;
        } else {
            url += static_cast<char>(c);
        }
    }
    // Added only once the whole URL is read, so a reserved byte leaves an error and no
    // measurements.
    decoded_add_number(out, "tx_power", static_cast<int8_t>(data[1]), 0, "dBm");
    decoded_add_text(out, "url", std::move(url));
}

void eddystone_tlm(const uint8_t* data, size_t size, decoded_advert* out) {
    out->format = "eddystone-tlm";
    if (size < 2) {
        out->error = "TLM frame without its version";
        return;
    }
    // The version is judged before the size, so an encrypted frame is reported as encrypted
    // whatever its length.
    if (data[1] == 0x01) {
        out->error = "encrypted TLM frame (its key is the beacon owner's)";
        return;
    }
    if (data[1] != 0x00) {
        out->error = "unknown TLM version " + decoder_hex_byte(data[1]);
        return;
    }
    if (size != 14) {
        out->error = "TLM frame of " + std::to_string(size) + " bytes (14 expected)";
        return;
    }
    // Zero volts and temperature 0x8000 stand for "not supported".
    if (const uint32_t millivolts = big_endian(data + 2, 2)) decoded_add_number(out, "battery_voltage", millivolts, 0, "mV");
    // Signed fixed point with 8 fraction bits: 0x1980 is 6528 / 256 = 25.5 °C, 0xff80 is -0.5 °C.
    // The comparison with 0x8000 needs the unsigned value, before the cast makes it negative.
    if (const uint32_t fixed = big_endian(data + 4, 2); fixed != 0x8000)
        decoded_add_number(out, "temperature", static_cast<int16_t>(fixed) / 256.0, 2, "°C");
    decoded_add_number(out, "advertisements", big_endian(data + 6, 4), 0, nullptr);
    // The counter runs in tenths of a second: 12345 gives 1234.5 s.
    decoded_add_number(out, "uptime", big_endian(data + 10, 4) / 10.0, 1, "s");
}

// One byte of type, one of power and 8 of identifier make the 10.
void eddystone_eid(const uint8_t* data, size_t size, decoded_advert* out) {
    out->format = "eddystone-eid";
    if (size != 10) {
        out->error = "EID frame of " + std::to_string(size) + " bytes (10 expected)";
        return;
    }
    decoded_add_number(out, "tx_power", static_cast<int8_t>(data[1]), 0, "dBm");
    decoded_add_text(out, "eid", decoder_hex(data + 2, 8));
}

}  // namespace

// Leaves `out` untouched when it returns false. True means only that the type byte matched: a
// frame of the wrong size also gives true, with `error` set and no measurements.
bool decode_ibeacon(const uint8_t* data, size_t size, decoded_advert* out) {
    if (size < 1 || data[0] != 0x02) return false;  // another of the company's formats
    *out = decoded_advert{};
    out->format = "ibeacon";
    // The size is tested first so that data[1] is not read from a frame of one byte. The length
    // byte counts what follows it: 23 - 2 = 21, or 0x15.
    if (size < 2 || data[1] != IBEACON_SIZE - 2 || size != IBEACON_SIZE) {
        out->error = "iBeacon frame of " + std::to_string(size) + " bytes (23 expected, length byte 0x15)";
        return true;
    }
    decoded_add_text(out, "uuid", uuid_text(data + 2));
    decoded_add_number(out, "major", big_endian(data + 18, 2), 0, nullptr);
    decoded_add_number(out, "minor", big_endian(data + 20, 2), 0, nullptr);
    decoded_add_number(out, "tx_power", static_cast<int8_t>(data[22]), 0, "dBm");
    return true;
}

// Clears `out`, then hands the whole frame, type byte included, to the reader of its type. Each
// reader checks the size before it reads past that first byte.
void decode_eddystone(const uint8_t* data, size_t size, decoded_advert* out) {
    *out = decoded_advert{};
    if (size == 0) {
        out->format = "eddystone";
        out->error = "no frame type";
        return;
    }
    switch (data[0]) {
    case 0x00: eddystone_uid(data, size, out); return;
    case 0x10: eddystone_url(data, size, out); return;
    case 0x20: eddystone_tlm(data, size, out); return;
    case 0x30: eddystone_eid(data, size, out); return;
    default:
        // With a format set, empty() is false, so an unknown type counts as a recognised frame
        // with an error.
        out->format = "eddystone";
        out->error = "unknown frame type " + decoder_hex_byte(data[0]);
    }
}
