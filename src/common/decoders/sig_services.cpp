// The Bluetooth SIG's service data: Battery (0x180F, the battery level), Environmental Sensing
// (0x181A, characteristic UUIDs each followed by its value) and the characteristics Temperature
// (0x2A6E), Humidity (0x2A6F) and Battery Level (0x2A19) advertised as service data of their own.
// Values are little-endian; the characteristics' "unknown" values give no measurement.
#include <cstdio>

#include "decoders/advert_decoding.h"

namespace {

constexpr uint16_t UUID_BATTERY_SERVICE = 0x180f;
constexpr uint16_t UUID_ENVIRONMENTAL_SENSING = 0x181a;
constexpr uint16_t UUID_BATTERY_LEVEL = 0x2a19;
constexpr uint16_t UUID_PRESSURE = 0x2a6d;
constexpr uint16_t UUID_TEMPERATURE = 0x2a6e;
constexpr uint16_t UUID_HUMIDITY = 0x2a6f;

// "0x", four digits and the terminator take 7 of the 8 bytes.
std::string uuid_text(uint16_t uuid) {
    char text[8];
    snprintf(text, sizeof text, "0x%04x", uuid);
    return text;
}

// 0 marks a characteristic that is not read, which the Environmental Sensing loop relies on. The
// sizes also guard the indexing in read_characteristic, so a new case belongs in both.
size_t value_size(uint16_t characteristic) {
    switch (characteristic) {
    case UUID_BATTERY_LEVEL: return 1;
    case UUID_TEMPERATURE: return 2;
    case UUID_HUMIDITY: return 2;
    case UUID_PRESSURE: return 4;
    default: return 0;
    }
}

// One characteristic's value of exactly value_size bytes; false with the reason when it is out
// of the characteristic's range.
bool read_characteristic(uint16_t characteristic, const uint8_t* value, decoded_advert* out) {
    switch (characteristic) {
    case UUID_BATTERY_LEVEL:
        if (value[0] > 100) {
            out->error = "battery level " + std::to_string(value[0]) + " above 100 %";
            return false;
        }
        decoded_add_number(out, "battery", value[0], 0, "%");
        return true;
    case UUID_TEMPERATURE: {
        // The bytes are joined as int, and the cast to 16 bits restores the sign: 18 FC is 0xFC18,
        // or -1000, giving -10.00 °C.
        const int16_t raw = static_cast<int16_t>(value[0] | value[1] << 8);
        // The "unknown" value still returns true, so the characteristics after it are read.
        if (raw != INT16_MIN) decoded_add_number(out, "temperature", raw / 100.0, 2, "°C");
        return true;
    }
    case UUID_HUMIDITY: {
        const uint16_t raw = static_cast<uint16_t>(value[0] | value[1] << 8);
        // Has to precede the range check, which would otherwise report 65535 as an error.
        if (raw == 0xffff) return true;
        if (raw > 10000) {
            out->error = "humidity " + std::to_string(raw) + " above 100.00 %";
            return false;
        }
        decoded_add_number(out, "humidity", raw / 100.0, 2, "%");
        return true;
    }
    case UUID_PRESSURE: {
        // The top byte is widened before its shift, since 0x80 or more shifted by 24 does not fit
        // an int. 02 76 0F 00 is 1013250, or 1013.250 hPa.
        const uint32_t raw = static_cast<uint32_t>(value[0]) | value[1] << 8 | value[2] << 16 |
                             static_cast<uint32_t>(value[3]) << 24;
        decoded_add_number(out, "pressure", raw / 1000.0, 3, "hPa");  // 0.1 Pa
        return true;
    }
    }
    return false;
}

// For service data that is one value and nothing else: extra bytes are refused as well as missing
// ones.
bool read_single(uint16_t characteristic, const uint8_t* data, size_t size, decoded_advert* out) {
    const size_t expected = value_size(characteristic);
    if (size != expected) {
        out->error = "characteristic " + uuid_text(characteristic) + " with " + std::to_string(size) + " bytes (" +
                     std::to_string(expected) + " expected)";
        return false;
    }
    return read_characteristic(characteristic, data, out);
}

}  // namespace

// The return value says whether the UUID is one handled here, not whether the data was good; true
// can come with out->error set.
bool decode_sig_service(uint16_t uuid, const uint8_t* data, size_t size, decoded_advert* out) {
    *out = decoded_advert{};
    switch (uuid) {
    case UUID_BATTERY_SERVICE:
        out->format = "sig";
        // The battery service's data is the bare level, with no characteristic UUID before it.
        read_single(UUID_BATTERY_LEVEL, data, size, out);
        return true;
    case UUID_BATTERY_LEVEL:
    case UUID_TEMPERATURE:
    case UUID_HUMIDITY:
        out->format = "sig";
        read_single(uuid, data, size, out);
        return true;
    case UUID_ENVIRONMENTAL_SENSING: {
        out->format = "sig";
        // The loop below does not run for empty data, so this error stands.
        if (size == 0) out->error = "environmental sensing data without a characteristic";
        size_t at = 0;
        while (at < size) {
            if (size - at < 2) {
                out->error = "a characteristic UUID cut short at byte " + std::to_string(at);
                return true;
            }
            const uint16_t characteristic = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
            const size_t expected = value_size(characteristic);
            // Battery level has a size but is refused inside this service. Without a known size
            // the next characteristic cannot be found, so reading stops.
            if (expected == 0 || characteristic == UUID_BATTERY_LEVEL) {
                out->error = "characteristic " + uuid_text(characteristic) + " at byte " + std::to_string(at) +
                             " is not read";
                return true;
            }
            // At least 2 bytes are left after the check above, so the subtraction cannot wrap.
            if (size - at - 2 < expected) {
                out->error = "characteristic " + uuid_text(characteristic) + " cut short at byte " + std::to_string(at);
                return true;
            }
            if (!read_characteristic(characteristic, data + at + 2, out)) return true;
            // Steps over UUID and value: 4 bytes for temperature or humidity, 6 for pressure.
            at += 2 + expected;
        }
        return true;
    }
    default:
        return false;
    }
}
