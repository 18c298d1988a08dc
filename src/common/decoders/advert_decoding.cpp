/*
 * Turns one advertising report into named measurements by trying the decoder families in a fixed
 * order, and holds the helpers they share. decode_advert reduces each service UUID to 16 bits to
 * pick a decoder, which reads the caller's bytes in place and appends its findings through the
 * decoded_add functions. These give each measurement a name not yet used in the record. No state
 * is kept between calls.
 */
#include "decoders/advert_decoding.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace {

constexpr uint16_t COMPANY_APPLE = 0x004c;
constexpr uint16_t UUID_BTHOME = 0xfcd2;
constexpr uint16_t UUID_EDDYSTONE = 0xfeaa;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes exactly four digits of either case and writes `out` only on success, so a caller's value
// survives a refusal.
bool hex16(std::string_view text, uint16_t* out) {
    if (text.size() != 4) return false;
    uint16_t value = 0;
    for (char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0) return false;
        value = static_cast<uint16_t>(value << 4 | digit);
    }
    *out = value;
    return true;
}

// The view need not end in a NUL, so its size must always go along with this pointer.
const uint8_t* bytes_of(std::string_view data) { return reinterpret_cast<const uint8_t*>(data.data()); }

// A name the report already holds gets the next free number: "temperature_2".
std::string unique_name(const decoded_advert& out, const char* name) {
    auto taken = [&](const std::string& candidate) {
        for (const measurement& m : out.measurements)
            if (m.name == candidate) return true;
        return false;
    };
    std::string candidate = name;
    // Counting starts at 2 because the first holder keeps the bare name: "temperature",
    // "temperature_2", "temperature_3".
    for (int n = 2; taken(candidate); ++n) candidate = std::string(name) + "_" + std::to_string(n);
    return candidate;
}

}  // namespace

bool decoder_uuid16(std::string_view uuid, uint16_t* out) {
    if (uuid.size() == 4) return hex16(uuid, out);
    constexpr std::string_view base = "-0000-1000-8000-00805f9b34fb";
    // The long form is 8 digits and the 28 characters of `base`, 36 in all. The first four digits
    // must be zero, or the UUID has no 16-bit form; the next four are the value.
    if (uuid.size() != 36 || uuid.substr(0, 4) != "0000" || uuid.substr(8).size() != base.size()) return false;
    for (size_t i = 0; i < base.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(uuid[8 + i])) != base[i]) return false;
    return hex16(uuid.substr(4, 4), out);
}

// Digit pairs start at 0, 3, ... 15, with a colon after each but the last. On a refusal the bytes
// before the fault are already written, so use `out` only after true.
bool decoder_address(std::string_view text, uint8_t out[6]) {
    if (text.size() != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const int high = hex_digit(text[i * 3]), low = hex_digit(text[i * 3 + 1]);
        if (high < 0 || low < 0 || (i < 5 && text[i * 3 + 2] != ':')) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// Keeps the pointer `unit` without copying the text, so pass a string literal or something that
// lives as long as the record.
void decoded_add_number(decoded_advert* out, const char* name, double value, int decimals, const char* unit) {
    measurement m;
    m.name = unique_name(*out, name);
    m.kind = measurement::type::number;
    m.value = value;
    m.decimals = decimals;
    m.unit = unit;
    out->measurements.push_back(std::move(m));
}

void decoded_add_text(decoded_advert* out, const char* name, std::string text) {
    measurement m;
    m.name = unique_name(*out, name);
    m.kind = measurement::type::text;
    m.text = std::move(text);
    out->measurements.push_back(std::move(m));
}

void decoded_add_flag(decoded_advert* out, const char* name, bool flag) {
    measurement m;
    m.name = unique_name(*out, name);
    m.kind = measurement::type::flag;
    m.flag = flag;
    out->measurements.push_back(std::move(m));
}

std::string decoder_hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

std::string decoder_hex_byte(uint8_t value) {
    char text[8];
    snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

std::string measurement_number_text(const measurement& m) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", m.decimals, m.value);
    return text;
}

bool decode_advert(const advert_frames& frames, const decoder_key_lookup& key_of, decoded_advert* out) {
    *out = decoded_advert{};
    // Each family gets its own pass over the report, so the order of families decides, not the
    // order in which the frames arrived.
    for (const auto& [uuid, data] : frames.service) {
        uint16_t short_uuid = 0;
        if (!decoder_uuid16(uuid, &short_uuid) || short_uuid != UUID_BTHOME) continue;
        uint8_t mac[6];
        const bool have_mac = decoder_address(frames.address, mac);
        // The key is asked for only when the address could be read, and an empty lookup function
        // is not called, as that would throw.
        const uint8_t* key = have_mac && key_of ? key_of(frames.address) : nullptr;
        decode_bthome(bytes_of(data), data.size(), have_mac ? mac : nullptr, key, out);
        // Ends the search even when the decoder reported an error: the frame was recognised, and
        // `out` says why it could not be read.
        return true;
    }
    // Other data under the same company id makes decode_ibeacon return false, and the search goes
    // on.
    for (const auto& [company, data] : frames.manufacturer)
        if (company == COMPANY_APPLE && decode_ibeacon(bytes_of(data), data.size(), out)) return true;
    for (const auto& [uuid, data] : frames.service) {
        uint16_t short_uuid = 0;
        if (!decoder_uuid16(uuid, &short_uuid) || short_uuid != UUID_EDDYSTONE) continue;
        decode_eddystone(bytes_of(data), data.size(), out);
        return true;
    }
    // SIG services: every one the report carries, in one record (a sensor often sends its
    // battery level next to its environmental data).
    bool any = false;
    for (const auto& [uuid, data] : frames.service) {
        uint16_t short_uuid = 0;
        if (!decoder_uuid16(uuid, &short_uuid)) continue;
        // A record of its own per service lets its names be checked against those already
        // gathered: a second service's "temperature" becomes "temperature_2".
        decoded_advert one;
        if (!decode_sig_service(short_uuid, bytes_of(data), data.size(), &one)) continue;
        any = true;
        out->format = one.format;
        for (measurement& m : one.measurements) {
            m.name = unique_name(*out, m.name.c_str());
            out->measurements.push_back(std::move(m));
        }
        // The first error is kept, while the format is that of the last service read.
        if (out->error.empty()) out->error = one.error;
    }
    return any;
}
