// The advertising decoders against the worked examples and layouts of each format's published
// documentation: BTHome v2's object table and its encryption example, Apple's iBeacon layout
// (with the UUID of Apple's own sample beacon), the Eddystone frame layouts, and the SIG's
// characteristic formats. Each case gives the frame as hex and what it must decode to, written
// as "name=value unit" in order (the text form's precision), or the start of the error.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "decoders/advert_decoding.h"

namespace {

decoder_bytes bytes(const std::string& hex) {
    decoder_bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string summary(const decoded_advert& d) {
    std::string text;
    for (const measurement& m : d.measurements) {
        text += text.empty() ? "" : " ";
        text += m.name + "=";
        if (m.kind == measurement::type::number) text += measurement_number_text(m) + (m.unit ? m.unit : "");
        if (m.kind == measurement::type::text) text += m.text;
        if (m.kind == measurement::type::flag) text += m.flag ? "true" : "false";
    }
    return text;
}

struct vector_case {
    const char* frame;
    const char* format;
    const char* measurements;
    const char* error;  // empty: none; else how the error starts
};

void expect_case(const vector_case& c, const decoded_advert& d) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(d.format, c.format);
    EXPECT_EQ(summary(d), c.measurements);
    if (*c.error)
        EXPECT_EQ(d.error.rfind(c.error, 0), 0u) << d.error;
    else
        EXPECT_EQ(d.error, "");
}

const uint8_t EXAMPLE_MAC[6] = {0x54, 0x48, 0xe6, 0x8f, 0x80, 0xa5};
const decoder_bytes EXAMPLE_KEY = bytes("231d39c1d7cc1ab1aee224cd096db932");

}  // namespace

TEST(BthomeDecoder, DecodesTheObjectsOfTheFormatTable) {
    const vector_case cases[] = {
        {"4002c40903bf13", "bthome", "temperature=25.00°C humidity=50.55%", ""},
        {"400161", "bthome", "battery=97%", ""},
        {"4002ca09", "bthome", "temperature=25.06°C", ""},
        {"4002f6ff", "bthome", "temperature=-0.10°C", ""},
        {"4004138a01", "bthome", "pressure=1008.83hPa", ""},
        {"4005138a14", "bthome", "illuminance=13460.67lx", ""},
        {"40065e1f", "bthome", "mass=80.30kg", ""},
        {"40073e1d", "bthome", "mass=74.86lb", ""},
        {"4008ca06", "bthome", "dewpoint=17.38°C", ""},
        {"400960", "bthome", "count=96", ""},
        {"400a138a14", "bthome", "energy=1346.067kWh", ""},
        {"400b021b00", "bthome", "power=69.14W", ""},
        {"400c020c", "bthome", "voltage=3.074V", ""},
        {"4012e204", "bthome", "co2=1250ppm", ""},
        {"40133301", "bthome", "tvoc=307µg/m³", ""},
        {"40451101", "bthome", "temperature=27.3°C", ""},
        {"4057ea", "bthome", "temperature=-22°C", ""},
        {"40100111002d01", "bthome", "power_on=true opening=false window=true", ""},
        {"403a01", "bthome", "button=press", ""},
        {"403c0103", "bthome", "dimmer=rotate_left dimmer_steps=3", ""},
        {"40530c48656c6c6f20576f726c6421", "bthome", "text=Hello World!", ""},
        {"4054020aff", "bthome", "raw=0aff", ""},
        {"40f100010204", "bthome", "firmware_version=4.2.1.0", ""},
        {"40f2000106", "bthome", "firmware_version=6.1.0", ""},
        // Two objects of one kind: the second gets a number.
        {"4002ca0902c409", "bthome", "temperature=25.06°C temperature_2=25.00°C", ""},
        // A trigger-based device sets bit 2; it reads the same.
        {"440161", "bthome", "battery=97%", ""},
        // Nothing but the information byte: a valid, empty report.
        {"40", "bthome", "", ""},
    };
    for (const vector_case& c : cases) {
        const decoder_bytes frame = bytes(c.frame);
        decoded_advert d;
        decode_bthome(frame.data(), frame.size(), EXAMPLE_MAC, nullptr, &d);
        expect_case(c, d);
        EXPECT_FALSE(d.encrypted);
    }
}

TEST(BthomeDecoder, MalformedFramesGiveTheirReasonAndKeepOnlyWholeValues) {
    const vector_case cases[] = {
        {"", "bthome", "", "no device information byte"},
        {"0002c409", "bthome", "", "BTHome version 0 is not read"},
        {"6002c409", "bthome", "", "BTHome version 3 is not read"},
        {"4002c4", "bthome", "", "temperature (0x02) cut short: 2 bytes needed, 1 left"},
        {"400161fe00", "bthome", "battery=97%", "unknown object id 0xfe at byte 2"},
        {"4053", "bthome", "", "text (0x53) without its length"},
        {"40530541", "bthome", "", "text (0x53) cut short"},
        {"400f02", "bthome", "", "generic_boolean (0x0f) is neither 0 nor 1"},
        {"403a07", "bthome", "", "unknown button event 0x07"},
        {"403c0301", "bthome", "", "unknown dimmer event 0x03"},
    };
    for (const vector_case& c : cases) {
        const decoder_bytes frame = bytes(c.frame);
        decoded_advert d;
        decode_bthome(frame.data(), frame.size(), EXAMPLE_MAC, nullptr, &d);
        expect_case(c, d);
    }
}

// The encryption example of the format's documentation: temperature and humidity 02CA09 03BF13,
// key 231d39c1d7cc1ab1aee224cd096db932, counter 00112233, address 54:48:E6:8F:80:A5, which
// encrypt to a47266c95f73 with the check 78237214.
TEST(BthomeDecoder, DecryptsTheDocumentedExample) {
    const decoder_bytes frame = bytes("41a47266c95f730011223378237214");
    decoded_advert d;
    decode_bthome(frame.data(), frame.size(), EXAMPLE_MAC, EXAMPLE_KEY.data(), &d);
    expect_case({"", "bthome", "temperature=25.06°C humidity=50.55%", ""}, d);
    EXPECT_TRUE(d.encrypted);
    ASSERT_EQ(d.measurements.size(), 2u);
    // The numbers nearest the values, as a reader of the JSON gets them.
    EXPECT_EQ(d.measurements[0].value, 25.06);
    EXPECT_EQ(d.measurements[1].value, 50.55);
}

TEST(BthomeDecoder, AnEncryptedFrameThatDoesNotVerifyGivesNoValue) {
    const std::string good = "41a47266c95f730011223378237214";
    const decoder_bytes wrong_key = bytes("231d39c1d7cc1ab1aee224cd096db933");
    const uint8_t other_mac[6] = {0x54, 0x48, 0xe6, 0x8f, 0x80, 0xa6};
    struct attempt {
        std::string frame;
        const uint8_t* mac;
        const uint8_t* key;
        const char* error;
    } attempts[] = {
        {good, EXAMPLE_MAC, nullptr, "encrypted, and no key is known for this device"},
        {good, nullptr, EXAMPLE_KEY.data(), "encrypted, and the device's address is not known"},
        {good, EXAMPLE_MAC, wrong_key.data(), "the message integrity check failed"},
        {good, other_mac, EXAMPLE_KEY.data(), "the message integrity check failed"},
        {"41a47266c95f740011223378237214", EXAMPLE_MAC, EXAMPLE_KEY.data(), "the message integrity check failed"},
        {"41a47266c95f730011223478237214", EXAMPLE_MAC, EXAMPLE_KEY.data(), "the message integrity check failed"},
        {"41a47266c95f730011223378237215", EXAMPLE_MAC, EXAMPLE_KEY.data(), "the message integrity check failed"},
        {"410011223378237214", EXAMPLE_MAC, EXAMPLE_KEY.data(), "the message integrity check failed"},
        {"4100112233782372", EXAMPLE_MAC, EXAMPLE_KEY.data(), "encrypted frame of 8 bytes"},
    };
    for (const attempt& a : attempts) {
        SCOPED_TRACE(a.frame);
        const decoder_bytes frame = bytes(a.frame);
        decoded_advert d;
        decode_bthome(frame.data(), frame.size(), a.mac, a.key, &d);
        EXPECT_EQ(d.format, "bthome");
        EXPECT_TRUE(d.measurements.empty());
        EXPECT_EQ(d.error.rfind(a.error, 0), 0u) << d.error;
    }
}

TEST(IbeaconDecoder, ReadsTheProximityLayoutAndLeavesOtherCompanyFormats) {
    const vector_case cases[] = {
        {"0215e2c56db5dffb48d2b060d0f5a71096e000000000c5", "ibeacon",
         "uuid=e2c56db5-dffb-48d2-b060-d0f5a71096e0 major=0 minor=0 tx_power=-59dBm", ""},
        {"0215e2c56db5dffb48d2b060d0f5a71096e0ffff0102c5", "ibeacon",
         "uuid=e2c56db5-dffb-48d2-b060-d0f5a71096e0 major=65535 minor=258 tx_power=-59dBm", ""},
        {"0215e2c56db5dffb48d2b060d0f5a71096e00000", "ibeacon", "", "iBeacon frame of 20 bytes"},
        {"0216e2c56db5dffb48d2b060d0f5a71096e000000000c5", "ibeacon", "", "iBeacon frame of 23 bytes"},
        {"02", "ibeacon", "", "iBeacon frame of 1 bytes"},
    };
    for (const vector_case& c : cases) {
        const decoder_bytes frame = bytes(c.frame);
        decoded_advert d;
        EXPECT_TRUE(decode_ibeacon(frame.data(), frame.size(), &d));
        expect_case(c, d);
    }
    for (const char* other : {"", "1005031c0a5b3e", "0c0e00"}) {
        const decoder_bytes frame = bytes(other);
        decoded_advert d;
        EXPECT_FALSE(decode_ibeacon(frame.data(), frame.size(), &d)) << other;
    }
}

TEST(EddystoneDecoder, ReadsEachFrameTypeAndRefusesMalformedOnes) {
    const vector_case cases[] = {
        {"00e700010203040506070809aabbccddeeff0000", "eddystone-uid",
         "tx_power=-25dBm namespace=00010203040506070809 instance=aabbccddeeff", ""},
        {"00e700010203040506070809aabbccddeeff", "eddystone-uid",
         "tx_power=-25dBm namespace=00010203040506070809 instance=aabbccddeeff", ""},
        {"00e70001020304050607", "eddystone-uid", "", "UID frame of 10 bytes"},
        // "https://www." + "example" + ".com/" + "x"; then "http://" + "goo.gl/S6zT6P".
        {"10eb016578616d706c650078", "eddystone-url", "tx_power=-21dBm url=https://www.example.com/x", ""},
        {"10eb02676f6f2e676c2f53367a543650", "eddystone-url", "tx_power=-21dBm url=http://goo.gl/S6zT6P", ""},
        {"10eb036161616161616161616161616161616161", "eddystone-url", "tx_power=-21dBm url=https://aaaaaaaaaaaaaaaaa", ""},
        {"10eb03626c75657a0d", "eddystone-url", "tx_power=-21dBm url=https://bluez.gov", ""},
        {"10eb04676f6f", "eddystone-url", "", "unknown URL scheme prefix 0x04"},
        {"10eb03620e", "eddystone-url", "", "reserved byte 0x0e in the URL at byte 4"},
        {"10eb03627f", "eddystone-url", "", "reserved byte 0x7f in the URL at byte 4"},
        {"10eb", "eddystone-url", "", "URL frame of 2 bytes"},
        {"10eb03616161616161616161616161616161616161", "eddystone-url", "", "URL frame of 21 bytes"},
        {"20000bb8188000000064000003e8", "eddystone-tlm",
         "battery_voltage=3000mV temperature=24.50°C advertisements=100 uptime=100.0s", ""},
        {"20000000ff8000000001000000ff", "eddystone-tlm", "temperature=-0.50°C advertisements=1 uptime=25.5s", ""},
        {"20000bb8800000000064000003e8", "eddystone-tlm", "battery_voltage=3000mV advertisements=100 uptime=100.0s", ""},
        {"20000bb81880", "eddystone-tlm", "", "TLM frame of 6 bytes"},
        {"2001aabbccddeeff00112233445566778899", "eddystone-tlm", "", "encrypted TLM frame"},
        {"2002", "eddystone-tlm", "", "unknown TLM version 0x02"},
        {"30e70102030405060708", "eddystone-eid", "tx_power=-25dBm eid=0102030405060708", ""},
        {"30e701020304", "eddystone-eid", "", "EID frame of 6 bytes"},
        {"50e7", "eddystone", "", "unknown frame type 0x50"},
        {"", "eddystone", "", "no frame type"},
    };
    for (const vector_case& c : cases) {
        const decoder_bytes frame = bytes(c.frame);
        decoded_advert d;
        decode_eddystone(frame.data(), frame.size(), &d);
        expect_case(c, d);
    }
}

TEST(SigServiceDecoder, ReadsBatteryEnvironmentalSensingAndCharacteristics) {
    struct sig_case {
        uint16_t uuid;
        vector_case expected;
    } cases[] = {
        {0x180f, {"64", "sig", "battery=100%", ""}},
        {0x180f, {"00", "sig", "battery=0%", ""}},
        {0x180f, {"65", "sig", "", "battery level 101 above 100 %"}},
        {0x180f, {"", "sig", "", "characteristic 0x2a19 with 0 bytes (1 expected)"}},
        {0x2a19, {"3c", "sig", "battery=60%", ""}},
        {0x2a6e, {"f409", "sig", "temperature=25.48°C", ""}},
        {0x2a6e, {"0cfe", "sig", "temperature=-5.00°C", ""}},
        {0x2a6e, {"0080", "sig", "", ""}},  // the characteristic's "unknown"
        {0x2a6e, {"f4", "sig", "", "characteristic 0x2a6e with 1 bytes (2 expected)"}},
        {0x2a6f, {"1027", "sig", "humidity=100.00%", ""}},
        {0x2a6f, {"1127", "sig", "", "humidity 10001 above 100.00 %"}},
        {0x2a6f, {"ffff", "sig", "", ""}},
        {0x181a, {"6e2af4096f2a8813", "sig", "temperature=25.48°C humidity=50.00%", ""}},
        {0x181a, {"6d2a40420f00", "sig", "pressure=1000.000hPa", ""}},
        {0x181a, {"6e2af4096f2a88", "sig", "temperature=25.48°C", "characteristic 0x2a6f cut short at byte 4"}},
        {0x181a, {"6e2af4096f", "sig", "temperature=25.48°C", "a characteristic UUID cut short at byte 4"}},
        {0x181a, {"00006400", "sig", "", "characteristic 0x0000 at byte 0 is not read"}},
        {0x181a, {"", "sig", "", "environmental sensing data without a characteristic"}},
    };
    for (const sig_case& c : cases) {
        const decoder_bytes frame = bytes(c.expected.frame);
        decoded_advert d;
        EXPECT_TRUE(decode_sig_service(c.uuid, frame.data(), frame.size(), &d));
        expect_case(c.expected, d);
    }
    decoded_advert d;
    EXPECT_FALSE(decode_sig_service(0x1809, nullptr, 0, &d));
}

TEST(AdvertDecoding, PicksTheFormatFromTheReportAndLeavesUnknownDataRaw) {
    const std::string bthome_plain = "\x40\x02\xca\x09";
    const std::string bthome_encrypted = [] {
        const decoder_bytes b = bytes("41a47266c95f730011223378237214");
        return std::string(b.begin(), b.end());
    }();
    const std::string ibeacon = [] {
        const decoder_bytes b = bytes("0215e2c56db5dffb48d2b060d0f5a71096e000010002c5");
        return std::string(b.begin(), b.end());
    }();
    const std::string battery = "\x5a";
    const std::string ess = "\x6f\x2a\x88\x13";
    std::string asked;
    const decoder_key_lookup keys = [&](std::string_view address) -> const uint8_t* {
        asked = std::string(address);
        return address == "54:48:E6:8F:80:A5" ? EXAMPLE_KEY.data() : nullptr;
    };
    decoded_advert d;

    advert_frames encrypted{"54:48:E6:8F:80:A5", {}, {{"0000fcd2-0000-1000-8000-00805f9b34fb", bthome_encrypted}}};
    ASSERT_TRUE(decode_advert(encrypted, keys, &d));
    EXPECT_EQ(summary(d), "temperature=25.06°C humidity=50.55%");
    EXPECT_EQ(asked, "54:48:E6:8F:80:A5");

    encrypted.address = "54:48:E6:8F:80:A6";  // no key for it
    ASSERT_TRUE(decode_advert(encrypted, keys, &d));
    EXPECT_EQ(d.error, "encrypted, and no key is known for this device");

    // BTHome first, whatever else the report carries.
    advert_frames both{"11:22:33:44:55:66", {{0x004c, ibeacon}}, {{"0000FCD2-0000-1000-8000-00805F9B34FB", bthome_plain}}};
    ASSERT_TRUE(decode_advert(both, keys, &d));
    EXPECT_EQ(d.format, "bthome");
    EXPECT_EQ(summary(d), "temperature=25.06°C");

    advert_frames beacon{"11:22:33:44:55:66", {{0x0006, ibeacon}, {0x004c, ibeacon}}, {}};
    ASSERT_TRUE(decode_advert(beacon, keys, &d));
    EXPECT_EQ(d.format, "ibeacon");
    EXPECT_EQ(summary(d), "uuid=e2c56db5-dffb-48d2-b060-d0f5a71096e0 major=1 minor=2 tx_power=-59dBm");

    // The SIG's services of one report together.
    advert_frames sensor{"11:22:33:44:55:66", {},
                         {{"0000180f-0000-1000-8000-00805f9b34fb", battery}, {"0000181a-0000-1000-8000-00805f9b34fb", ess}}};
    ASSERT_TRUE(decode_advert(sensor, keys, &d));
    EXPECT_EQ(d.format, "sig");
    EXPECT_EQ(summary(d), "battery=90% humidity=50.00%");

    // Data of no known format: nothing decoded, the record keeps its raw hex.
    advert_frames unknown{"11:22:33:44:55:66", {{0x004c, "\x10\x05\x03"}, {0x0075, "\x01\x02"}},
                          {{"0000fe9f-0000-1000-8000-00805f9b34fb", "\x00"},
                           {"0000fcd2-0000-1000-8000-00805f9b34fc", bthome_plain}}};
    EXPECT_FALSE(decode_advert(unknown, keys, &d));
    EXPECT_TRUE(d.empty());
    EXPECT_TRUE(d.measurements.empty());
}

TEST(AdvertDecoding, ReadsUuidsAndAddressesOnlyInTheirExactForms) {
    uint16_t uuid = 0;
    EXPECT_TRUE(decoder_uuid16("0000fcd2-0000-1000-8000-00805f9b34fb", &uuid));
    EXPECT_EQ(uuid, 0xfcd2);
    EXPECT_TRUE(decoder_uuid16("FEAA", &uuid));
    EXPECT_EQ(uuid, 0xfeaa);
    for (const char* other : {"1000fcd2-0000-1000-8000-00805f9b34fb", "0000fcd2-0000-1000-8000-00805f9b34f",
                              "0000fcd2-0000-1000-8000-00805f9b34fbx", "0000fcg2-0000-1000-8000-00805f9b34fb", "fcd", ""})
        EXPECT_FALSE(decoder_uuid16(other, &uuid)) << other;
    uint8_t mac[6];
    ASSERT_TRUE(decoder_address("54:48:E6:8F:80:a5", mac));
    EXPECT_EQ(decoder_hex(mac, 6), "5448e68f80a5");
    for (const char* other : {"54:48:E6:8F:80", "54-48-E6-8F-80-A5", "54:48:E6:8F:80:AG", "54:48:E6:8F:80:A5:"})
        EXPECT_FALSE(decoder_address(other, mac)) << other;
}
