// BTHome v2: service data of UUID 0xFCD2. One device information byte (bit 0 encrypted,
// bits 5-7 the version), then objects: an object id and a value whose size the id fixes (text
// and raw carry a length byte). An encrypted frame carries the objects as AES-CCM ciphertext,
// then a 4-byte counter and a 4-byte message integrity check; the nonce is the device's address,
// the UUID, the information byte and the counter.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "decoders/advert_decoding.h"

namespace {

// Decides how read_objects interprets an object's value bytes. For text and raw the length comes
// from the frame itself; the other kinds take it from the table row.
enum class object_kind { number, flag, button, dimmer, text, raw, firmware };

// One row of OBJECTS. The sign, factor, decimals and unit are used for the number kind alone; the
// other kinds need just the id, name, size and kind, so their rows carry neutral values there.
struct bthome_object {
    uint8_t id;
    const char* name;
    uint8_t size;      // bytes of the value; 0 for text and raw (a length byte first)
    bool is_signed;
    // Works as a pair with decimals: together they decide in read_objects whether the raw integer
    // is divided by a power of ten or multiplied by this factor.
    double factor;
    int decimals;
    const char* unit;
    // Defaults to number, so that the measurement rows can leave it out.
    object_kind kind = object_kind::number;
};

constexpr object_kind FLAG = object_kind::flag;

// The object ids of the format's table, in its order.
constexpr bthome_object OBJECTS[] = {
    {0x00, "packet_id", 1, false, 1, 0, nullptr},
    {0x01, "battery", 1, false, 1, 0, "%"},
    {0x02, "temperature", 2, true, 0.01, 2, "°C"},
    {0x03, "humidity", 2, false, 0.01, 2, "%"},
    {0x04, "pressure", 3, false, 0.01, 2, "hPa"},
    {0x05, "illuminance", 3, false, 0.01, 2, "lx"},
    {0x06, "mass", 2, false, 0.01, 2, "kg"},
    {0x07, "mass", 2, false, 0.01, 2, "lb"},
    {0x08, "dewpoint", 2, true, 0.01, 2, "°C"},
    {0x09, "count", 1, false, 1, 0, nullptr},
    {0x0a, "energy", 3, false, 0.001, 3, "kWh"},
    {0x0b, "power", 3, false, 0.01, 2, "W"},
    {0x0c, "voltage", 2, false, 0.001, 3, "V"},
    {0x0d, "pm2_5", 2, false, 1, 0, "µg/m³"},
    {0x0e, "pm10", 2, false, 1, 0, "µg/m³"},
    {0x0f, "generic_boolean", 1, false, 1, 0, nullptr, FLAG},
    {0x10, "power_on", 1, false, 1, 0, nullptr, FLAG},
    {0x11, "opening", 1, false, 1, 0, nullptr, FLAG},
    {0x12, "co2", 2, false, 1, 0, "ppm"},
    {0x13, "tvoc", 2, false, 1, 0, "µg/m³"},
    {0x14, "moisture", 2, false, 0.01, 2, "%"},
    {0x15, "battery_low", 1, false, 1, 0, nullptr, FLAG},
    {0x16, "battery_charging", 1, false, 1, 0, nullptr, FLAG},
    {0x17, "carbon_monoxide", 1, false, 1, 0, nullptr, FLAG},
    {0x18, "cold", 1, false, 1, 0, nullptr, FLAG},
    {0x19, "connectivity", 1, false, 1, 0, nullptr, FLAG},
    {0x1a, "door", 1, false, 1, 0, nullptr, FLAG},
    {0x1b, "garage_door", 1, false, 1, 0, nullptr, FLAG},
    {0x1c, "gas", 1, false, 1, 0, nullptr, FLAG},
    {0x1d, "heat", 1, false, 1, 0, nullptr, FLAG},
    {0x1e, "light", 1, false, 1, 0, nullptr, FLAG},
    {0x1f, "lock", 1, false, 1, 0, nullptr, FLAG},
    {0x20, "moisture_detected", 1, false, 1, 0, nullptr, FLAG},
    {0x21, "motion", 1, false, 1, 0, nullptr, FLAG},
    {0x22, "moving", 1, false, 1, 0, nullptr, FLAG},
    {0x23, "occupancy", 1, false, 1, 0, nullptr, FLAG},
    {0x24, "plug", 1, false, 1, 0, nullptr, FLAG},
    {0x25, "presence", 1, false, 1, 0, nullptr, FLAG},
    {0x26, "problem", 1, false, 1, 0, nullptr, FLAG},
    {0x27, "running", 1, false, 1, 0, nullptr, FLAG},
    {0x28, "safety", 1, false, 1, 0, nullptr, FLAG},
    {0x29, "smoke", 1, false, 1, 0, nullptr, FLAG},
    {0x2a, "sound", 1, false, 1, 0, nullptr, FLAG},
    {0x2b, "tamper", 1, false, 1, 0, nullptr, FLAG},
    {0x2c, "vibration", 1, false, 1, 0, nullptr, FLAG},
    {0x2d, "window", 1, false, 1, 0, nullptr, FLAG},
    {0x2e, "humidity", 1, false, 1, 0, "%"},
    {0x2f, "moisture", 1, false, 1, 0, "%"},
    {0x3a, "button", 1, false, 1, 0, nullptr, object_kind::button},
    {0x3c, "dimmer", 2, false, 1, 0, nullptr, object_kind::dimmer},
    {0x3d, "count", 2, false, 1, 0, nullptr},
    {0x3e, "count", 4, false, 1, 0, nullptr},
    {0x3f, "rotation", 2, true, 0.1, 1, "°"},
    {0x40, "distance", 2, false, 1, 0, "mm"},
    {0x41, "distance", 2, false, 0.1, 1, "m"},
    {0x42, "duration", 3, false, 0.001, 3, "s"},
    {0x43, "current", 2, false, 0.001, 3, "A"},
    {0x44, "speed", 2, false, 0.01, 2, "m/s"},
    {0x45, "temperature", 2, true, 0.1, 1, "°C"},
    {0x46, "uv_index", 1, false, 0.1, 1, nullptr},
    {0x47, "volume", 2, false, 0.1, 1, "L"},
    {0x48, "volume", 2, false, 1, 0, "mL"},
    {0x49, "volume_flow_rate", 2, false, 0.001, 3, "m³/h"},
    {0x4a, "voltage", 2, false, 0.1, 1, "V"},
    {0x4b, "gas", 3, false, 0.001, 3, "m³"},
    {0x4c, "gas", 4, false, 0.001, 3, "m³"},
    {0x4d, "energy", 4, false, 0.001, 3, "kWh"},
    {0x4e, "volume", 4, false, 0.001, 3, "L"},
    {0x4f, "water", 4, false, 0.001, 3, "L"},
    {0x50, "timestamp", 4, false, 1, 0, "s"},
    {0x51, "acceleration", 2, false, 0.001, 3, "m/s²"},
    {0x52, "gyroscope", 2, false, 0.001, 3, "°/s"},
    {0x53, "text", 0, false, 1, 0, nullptr, object_kind::text},
    {0x54, "raw", 0, false, 1, 0, nullptr, object_kind::raw},
    {0x55, "volume_storage", 4, false, 0.001, 3, "L"},
    {0x56, "conductivity", 2, false, 1, 0, "µS/cm"},
    {0x57, "temperature", 1, true, 1, 0, "°C"},
    {0x58, "temperature", 1, true, 0.35, 2, "°C"},
    {0x59, "count", 1, true, 1, 0, nullptr},
    {0x5a, "count", 2, true, 1, 0, nullptr},
    {0x5b, "count", 4, true, 1, 0, nullptr},
    {0x5c, "power", 4, true, 0.01, 2, "W"},
    {0x5d, "current", 2, true, 0.001, 3, "A"},
    {0x5e, "direction", 2, false, 0.01, 2, "°"},
    {0x5f, "precipitation", 2, false, 0.1, 1, "mm"},
    {0x60, "channel", 1, false, 1, 0, nullptr},
    {0x61, "rotational_speed", 2, false, 1, 0, "rpm"},
    {0xf0, "device_type_id", 2, false, 1, 0, nullptr},
    {0xf1, "firmware_version", 4, false, 1, 0, nullptr, object_kind::firmware},
    {0xf2, "firmware_version", 3, false, 1, 0, nullptr, object_kind::firmware},
};

// Searches the table by id rather than indexing it, because the ids have gaps (0x30 to 0x39, for
// instance). The pointer refers to the constant table and stays valid; null means the id has no
// row.
const bthome_object* object_of(uint8_t id) {
    for (const bthome_object& object : OBJECTS)
        if (object.id == id) return &object;
    return nullptr;
}

// Little-endian, `size` of 1 to 4 bytes, sign-extended when signed.
int64_t little_endian(const uint8_t* data, size_t size, bool is_signed) {
    // Assembled unsigned, so that neither the shifts nor the sign extension below work on a
    // negative number.
    uint64_t value = 0;
    // Runs from the last byte to the first: CA 09 gives 0x09, then 0x09CA, which is 2506.
    for (size_t i = size; i-- > 0;) value = value << 8 | data[i];
    // Tests the top bit of the value's own width and fills all bits above it. One byte EA has bit
    // 7 set and becomes -22. A size of 0 or 8 would make one of these shifts undefined, hence the
    // limit of 1 to 4 bytes.
    if (is_signed && (value & (uint64_t{1} << (size * 8 - 1)))) value |= ~uint64_t{0} << (size * 8);
    return static_cast<int64_t>(value);
}

// Null stands for a code outside the list and makes read_objects stop with an error; "none" is a
// valid event and is recorded like the others.
const char* button_event(uint8_t code) {
    switch (code) {
    case 0x00: return "none";
    case 0x01: return "press";
    case 0x02: return "double_press";
    case 0x03: return "triple_press";
    case 0x04: return "long_press";
    case 0x05: return "long_double_press";
    case 0x06: return "long_triple_press";
    case 0x80: return "hold_press";
    default: return nullptr;
    }
}

std::string firmware_text(const uint8_t* data, size_t size) {
    // Most significant part last: 0xf1 "00010204" is 4.2.1.0.
    std::string text;
    // The index is already decremented inside the body, so it is 0 for the last part, which gets
    // no dot after it.
    for (size_t i = size; i-- > 0;) text += std::to_string(data[i]) + (i ? "." : "");
    return text;
}

// Reads the objects; stops at the first one it cannot read, with the reason.
void read_objects(const uint8_t* data, size_t size, decoded_advert* out) {
    // Position of the next object id. Objects added before an error stay in the result beside the
    // error text.
    size_t at = 0;
    while (at < size) {
        const uint8_t id = data[at];
        const bthome_object* object = object_of(id);
        if (!object) {
            // Without the size of an unknown object nothing after it can be read.
            out->error = "unknown object id " + decoder_hex_byte(id) + " at byte " + std::to_string(at);
            return;
        }
        size_t value_size = object->size;
        size_t value_at = at + 1;
        // The byte after the id is the length here, so the table's 0 is replaced before the bounds
        // check below.
        if (object->kind == object_kind::text || object->kind == object_kind::raw) {
            // Must come before the length is read: an id in the frame's last byte has nothing
            // after it.
            if (value_at >= size) {
                out->error = std::string(object->name) + " (" + decoder_hex_byte(id) + ") without its length";
                return;
            }
            value_size = data[value_at++];
        }
        // Compares what is left instead of adding to the position; value_at is at most size here,
        // so the subtraction cannot wrap. The frame 02 CA has 1 byte left where temperature needs
        // 2, and is reported as cut short.
        if (size - value_at < value_size) {
            out->error = std::string(object->name) + " (" + decoder_hex_byte(id) + ") cut short: " +
                         std::to_string(value_size) + " bytes needed, " + std::to_string(size - value_at) + " left";
            return;
        }
        const uint8_t* value = data + value_at;
        // From here value_size bytes are known to be present. The fixed-size rows have at least
        // one byte and the dimmer row has two, which is what makes value[0] and value[1] valid
        // below; a new row of these kinds must keep to that.
        switch (object->kind) {
        case object_kind::number:
        {
            const int64_t raw = little_endian(value, value_size, object->is_signed);
            // Multiplying the factor by this power shows whether the factor is a plain decimal
            // shift. 0.01 with 2 decimals gives 1, apart from rounding, hence the tolerance; 0.35
            // with 2 decimals gives 35, so that row is multiplied: raw 10 becomes 3.5.
            const double power = std::pow(10.0, object->decimals);
            // A power of ten divides: 2506 / 100 is the number nearest 25.06, 2506 * 0.01 is not.
            const double scaled = std::fabs(object->factor * power - 1) < 1e-9 ? static_cast<double>(raw) / power
                                                                               : static_cast<double>(raw) * object->factor;
            decoded_add_number(out, object->name, scaled, object->decimals, object->unit);
        }
            break;
        case object_kind::flag:
            // A larger value is refused rather than taken as true, and ends the reading of the
            // whole frame.
            if (value[0] > 1) {
                out->error = std::string(object->name) + " (" + decoder_hex_byte(id) + ") is neither 0 nor 1: " + decoder_hex_byte(value[0]);
                return;
            }
            decoded_add_flag(out, object->name, value[0] == 1);
            break;
        case object_kind::button: {
            const char* event = button_event(value[0]);
            if (!event) {
                out->error = "unknown button event " + decoder_hex_byte(value[0]);
                return;
            }
            decoded_add_text(out, object->name, event);
            break;
        }
        // Two values come out of one object: the first byte is the direction, the second the
        // number of steps. The steps are added for "none" as well.
        case object_kind::dimmer:
            if (value[0] > 2) {
                out->error = "unknown dimmer event " + decoder_hex_byte(value[0]);
                return;
            }
            decoded_add_text(out, object->name, value[0] == 0 ? "none" : value[0] == 1 ? "rotate_left" : "rotate_right");
            decoded_add_number(out, "dimmer_steps", value[1], 0, nullptr);
            break;
        case object_kind::text:
            // The length is passed because the bytes in the frame have no terminator; a length of
            // 0 gives an empty text.
            decoded_add_text(out, object->name, std::string(reinterpret_cast<const char*>(value), value_size));
            break;
        case object_kind::raw:
            decoded_add_text(out, object->name, decoder_hex(value, value_size));
            break;
        case object_kind::firmware:
            decoded_add_text(out, object->name, firmware_text(value, value_size));
            break;
        }
        // The id at least has been consumed, so the position grows even for an empty text or raw
        // value and the loop ends.
        at = value_at + value_size;
    }
}

// libcrypto is loaded at the first encrypted frame, not with the daemon: loading it (its
// relocations) made about 1.2 MB of the idle daemon's resident memory, for a decoder that most
// boards never use. These are the calls the decryption makes, with the library's own types.
struct libcrypto_calls {
    // decltype takes the pointer types from the OpenSSL header without evaluating the names, so
    // these members check the calls' arguments at compile time and create no link-time need for
    // the library.
    decltype(&EVP_CIPHER_CTX_new) context_new = nullptr;
    decltype(&EVP_CIPHER_CTX_free) context_free = nullptr;
    decltype(&EVP_aes_128_ccm) aes_128_ccm = nullptr;
    decltype(&EVP_DecryptInit_ex) decrypt_init = nullptr;
    decltype(&EVP_CIPHER_CTX_ctrl) control = nullptr;
    decltype(&EVP_DecryptUpdate) decrypt_update = nullptr;
};

// Call is deduced from the member passed in, so the untyped address from dlsym is cast to that
// member's exact type. The name has to match the member, as the compiler cannot check that
// pairing.
template <typename Call>
bool resolve(void* library, const char* name, Call* call) {
    *call = reinterpret_cast<Call>(dlsym(library, name));
    return *call != nullptr;
}

// Null when the library or one of its calls is missing (then every encrypted frame says so).
const libcrypto_calls* libcrypto() {
    // Written only inside the call_once below; afterwards callers on any thread read it without a
    // lock.
    static libcrypto_calls calls;
    static bool loaded = false;
    static std::once_flag once;
    // Threads that arrive during the first load wait for it to finish. The lambda returns normally
    // on failure too, so a failed load is remembered and not tried again.
    std::call_once(once, [] {
        // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a decryption;
        // RTLD_LOCAL keeps the library's symbols out of other objects' lookups.
        void* library = dlopen(LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
        // The chain stops at the first failure, so dlsym is not called with a null library.
        // Pointers found before a missing one stay set, but loaded remains false and hides them
        // from callers.
        loaded = library && resolve(library, "EVP_CIPHER_CTX_new", &calls.context_new) &&
                 resolve(library, "EVP_CIPHER_CTX_free", &calls.context_free) &&
                 resolve(library, "EVP_aes_128_ccm", &calls.aes_128_ccm) &&
                 resolve(library, "EVP_DecryptInit_ex", &calls.decrypt_init) &&
                 resolve(library, "EVP_CIPHER_CTX_ctrl", &calls.control) &&
                 resolve(library, "EVP_DecryptUpdate", &calls.decrypt_update);
        // Kept loaded for the life of the process, as a linked library would be.
    });
    return loaded ? &calls : nullptr;
}

constexpr size_t COUNTER_SIZE = 4;
constexpr size_t MIC_SIZE = 4;
// 6 bytes of address, 2 of UUID, 1 of device information and 4 of counter.
constexpr size_t NONCE_SIZE = 13;

// AES-128-CCM with a 4-byte tag and no associated data. False when the tag does not verify
// (a wrong key or an altered frame): nothing is decrypted then.
bool ccm_decrypt(const libcrypto_calls& crypto, const uint8_t* key, const uint8_t* nonce, const uint8_t* ciphertext,
                 size_t size, const uint8_t* tag, uint8_t* plain) {
    // The free function is known only at run time, so the deleter calls it through the table. It
    // holds a reference to that table, which must outlive the context.
    const auto free_context = [&crypto](EVP_CIPHER_CTX* context) { crypto.context_free(context); };
    std::unique_ptr<EVP_CIPHER_CTX, decltype(free_context)> context(crypto.context_new(), free_context);
    int length = 0;
    // The order matters to OpenSSL: the cipher is chosen first without a key, then nonce length
    // and tag are set, and only then key and nonce are given. The last update both decrypts and
    // verifies the tag, so CCM needs no final call. Any result other than 1 ends the chain as a
    // failure.
    return context && crypto.decrypt_init(context.get(), crypto.aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
           crypto.control(context.get(), EVP_CTRL_CCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
           crypto.control(context.get(), EVP_CTRL_CCM_SET_TAG, MIC_SIZE, const_cast<uint8_t*>(tag)) == 1 &&
           crypto.decrypt_init(context.get(), nullptr, nullptr, key, nonce) == 1 &&
           // CCM needs the length first; an empty payload still has its tag checked.
           crypto.decrypt_update(context.get(), nullptr, &length, nullptr, static_cast<int>(size)) == 1 &&
           crypto.decrypt_update(context.get(), plain, &length, ciphertext, static_cast<int>(size)) == 1;
}

}  // namespace

// Resets the result, checks the header, and hands the objects to read_objects, either straight
// from the frame or after decryption. There is no return value: a failure shows in out->error
// alone. The address (6 bytes) and the key (16 bytes) may be null, and neither is looked at for an
// unencrypted frame.
void decode_bthome(const uint8_t* data, size_t size, const uint8_t* mac, const uint8_t* key, decoded_advert* out) {
    *out = decoded_advert{};
    // Set before the checks, so that a rejected frame still names its format.
    out->format = "bthome";
    if (size == 0) {
        out->error = "no device information byte";
        return;
    }
    const uint8_t info = data[0];
    // 0x40 and 0x41 both give version 2; the second is the encrypted form.
    const int version = info >> 5;
    if (version != 2) {
        out->error = "BTHome version " + std::to_string(version) + " is not read (only version 2)";
        return;
    }
    const bool encrypted = info & 0x01;
    out->encrypted = encrypted;
    if (!encrypted) {
        read_objects(data + 1, size - 1, out);
        return;
    }
    // The minimum is 1 + 4 + 4 = 9 bytes. It keeps the payload subtraction below from wrapping;
    // exactly 9 bytes means an empty payload, which is still verified.
    if (size < 1 + COUNTER_SIZE + MIC_SIZE) {
        out->error = "encrypted frame of " + std::to_string(size) + " bytes, shorter than its counter and check";
        return;
    }
    if (!mac) {
        out->error = "encrypted, and the device's address is not known";
        return;
    }
    if (!key) {
        out->error = "encrypted, and no key is known for this device";
        return;
    }
    // A 20-byte frame has 11 bytes of ciphertext at 1 to 11, the counter at 12 to 15 and the check
    // at 16 to 19.
    const size_t payload = size - 1 - COUNTER_SIZE - MIC_SIZE;
    const uint8_t* counter = data + 1 + payload;
    // These 13 bytes must equal the sender's in content and order, or the integrity check fails
    // even with the right key.
    uint8_t nonce[NONCE_SIZE];
    memcpy(nonce, mac, 6);
    nonce[6] = 0xd2;  // the UUID, least significant byte first
    nonce[7] = 0xfc;
    nonce[8] = info;
    memcpy(nonce + 9, counter, COUNTER_SIZE);
    uint8_t plain[256];
    // CCM plaintext is as long as its ciphertext, so this bound has to be tested before anything
    // is written to the buffer.
    if (payload > sizeof plain) {
        out->error = "encrypted frame too long";
        return;
    }
    // Asked for after the other checks, so a frame that is rejected for its size, address or key
    // does not load the library.
    const libcrypto_calls* crypto = libcrypto();
    if (!crypto) {
        out->error = "encrypted frame: AES-CCM unavailable (" LIBCRYPTO_SONAME " could not be loaded)";
        return;
    }
    if (!ccm_decrypt(*crypto, key, nonce, data + 1, payload, counter + COUNTER_SIZE, plain)) {
        out->error = "the message integrity check failed: a wrong key, or an altered frame";
        return;
    }
    // The plaintext starts at the first object id, just as data + 1 does for an open frame, so
    // byte positions in the error texts count from the first object in both cases.
    read_objects(plain, payload, out);
}
