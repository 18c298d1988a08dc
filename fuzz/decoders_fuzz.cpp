// The advertising decoders on any frame: no crash, no leak, no sanitizer report, and a result
// that keeps what the decoders promise: a format whenever there is an error, every measurement
// named (names unique), every number finite, and, for an encrypted BTHome frame, values only
// when its check verified. The first byte picks the family (and, for the SIG's services, the
// next two the UUID); decode_advert also gets the rest as a whole report.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "decoders/advert_decoding.h"

namespace {

void require(bool condition, const char* what) {
    if (condition) return;
    fprintf(stderr, "decoders_fuzz: %s\n", what);
    abort();
}

// The key and address of the format's encryption example, so that mutations of its frame in
// the corpus reach the decrypted objects.
const uint8_t KEY[16] = {0x23, 0x1d, 0x39, 0xc1, 0xd7, 0xcc, 0x1a, 0xb1, 0xae, 0xe2, 0x24, 0xcd, 0x09, 0x6d, 0xb9, 0x32};
const uint8_t MAC[6] = {0x54, 0x48, 0xe6, 0x8f, 0x80, 0xa5};

void check(const decoded_advert& d) {
    require(d.error.empty() || !d.format.empty(), "an error without a format");
    std::set<std::string> names;
    for (const measurement& m : d.measurements) {
        require(!m.name.empty(), "a measurement without a name");
        require(names.insert(m.name).second, "a name given twice");
        if (m.kind == measurement::type::number) {
            require(std::isfinite(m.value), "a number that is not finite");
            require(m.decimals >= 0 && m.decimals <= 3, "a precision out of range");
            (void)measurement_number_text(m);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const uint8_t* frame = data + 1;
    const size_t length = size - 1;
    decoded_advert d;
    switch (selector % 6) {
    case 0:
        decode_bthome(frame, length, MAC, KEY, &d);
        check(d);
        break;
    case 1: {
        decode_bthome(frame, length, MAC, nullptr, &d);
        check(d);
        // Without a key an encrypted frame gives nothing.
        if (d.encrypted) require(d.measurements.empty() && !d.error.empty(), "values out of an encrypted frame without its key");
        break;
    }
    case 2:
        if (decode_ibeacon(frame, length, &d)) check(d);
        break;
    case 3:
        decode_eddystone(frame, length, &d);
        check(d);
        break;
    case 4:
        if (length >= 2 && decode_sig_service(static_cast<uint16_t>(frame[0] | frame[1] << 8), frame + 2, length - 2, &d))
            check(d);
        break;
    case 5: {
        // The rest split in two: manufacturer data of Apple and service data of a UUID the
        // selector's high bits choose.
        static const char* const uuids[] = {"0000fcd2-0000-1000-8000-00805f9b34fb", "0000feaa-0000-1000-8000-00805f9b34fb",
                                            "0000180f-0000-1000-8000-00805f9b34fb", "0000181a-0000-1000-8000-00805f9b34fb"};
        const size_t half = length / 2;
        const std::string_view first(reinterpret_cast<const char*>(frame), half);
        const std::string_view second(reinterpret_cast<const char*>(frame + half), length - half);
        advert_frames frames{"54:48:E6:8F:80:A5", {{0x004c, first}}, {{uuids[(selector >> 3) & 3], second}}};
        decode_advert(frames, [](std::string_view) { return KEY; }, &d);
        check(d);
        break;
    }
    }
    return 0;
}
