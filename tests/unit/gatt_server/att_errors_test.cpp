// The words a script refuses a request with, and BlueZ's mapping of the D-Bus error back to the
// ATT error the peer sees: the two must agree for every word.
#include <gtest/gtest.h>

#include "common/identifiers.h"
#include "gatt_server/att_errors.h"
#include "gatt_server/gatt_server.h"

namespace {

// A table pairs a refusal word with its D-Bus error name and the ATT codes for a read and a write.
// The parameterized test turns the word into an att_refusal, then feeds that refusal's name and
// message to att_code_of_dbus_error and wants the same code back. Plain tests cover unknown words,
// fallback codes and shortened UUIDs.
struct WordCase {
    const char* word;
    const char* dbus_name;
    int read_code;
    int write_code;
};

class RefusalWords : public ::testing::TestWithParam<WordCase> {};

TEST_P(RefusalWords, GiveTheErrorBlueZMapsToTheirAttCode) {
    const WordCase& c = GetParam();
    // The direction matters for not-permitted, which gives 0x02 on a read but 0x03 on a write
    // under one D-Bus name.
    for (bool write : {false, true}) {
        att_refusal refusal;
        ASSERT_TRUE(att_refusal_from_word(c.word, write, &refusal)) << c.word;
        EXPECT_EQ(refusal.dbus_name, c.dbus_name);
        const int expected = write ? c.write_code : c.read_code;
        EXPECT_EQ(refusal.att_code, expected) << c.word << (write ? " write" : " read");
        // The message is needed too: 0x80 and 0x9F share the name org.bluez.Error.Failed, so only
        // the message tells them apart.
        EXPECT_EQ(att_code_of_dbus_error(refusal.dbus_name.c_str(), refusal.dbus_message.c_str(), write),
                  expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Words, RefusalWords,
    ::testing::Values(WordCase{"not-permitted", "org.bluez.Error.NotPermitted", 0x02, 0x03},
                      WordCase{"not-authorized", "org.bluez.Error.NotAuthorized", 0x08, 0x08},
                      WordCase{"invalid-offset", "org.bluez.Error.InvalidOffset", 0x07, 0x07},
                      WordCase{"invalid-length", "org.bluez.Error.InvalidValueLength", 0x0d, 0x0d},
                      WordCase{"not-supported", "org.bluez.Error.NotSupported", 0x06, 0x06},
                      WordCase{"in-progress", "org.bluez.Error.InProgress", 0xfe, 0xfe},
                      WordCase{"unlikely-error", "org.bluez.Error.UnlikelyError", 0x0e, 0x0e},
                      WordCase{"0x80", "org.bluez.Error.Failed", 0x80, 0x80},
                      WordCase{"0x9F", "org.bluez.Error.Failed", 0x9f, 0x9f}));

TEST(RefusalWords, OthersAreRefused) {
    att_refusal refusal;
    // 0x7f and 0xa0 sit just outside the accepted ends 0x80 and 0x9f, 128 is 0x80 in decimal, and
    // Not-Permitted differs only in case.
    for (const char* word : {"", "0x7f", "0xa0", "0x8", "0x800", "128", "Not-Permitted", "failed"})
        EXPECT_FALSE(att_refusal_from_word(word, false, &refusal)) << word;
}

TEST(BlueZMapping, FailedReadsItsMessageAsTheCode) {
    EXPECT_EQ(att_code_of_dbus_error("org.bluez.Error.Failed", "no number", false), 0x80);
    EXPECT_EQ(att_code_of_dbus_error("org.bluez.Error.Failed", "0x85", false), 0x85);
    // A number below 0x80 gives 0x0e, unlike a message without a number, which gives 0x80.
    EXPECT_EQ(att_code_of_dbus_error("org.bluez.Error.Failed", "0x70", false), 0x0e);
    EXPECT_EQ(att_code_of_dbus_error("org.freedesktop.DBus.Error.NoReply", "", false), 0x0e);
}

TEST(ShortUuids, OnlyTheBluetoothBaseHasOne) {
    EXPECT_EQ(bt_uuid_short("00002a6e-0000-1000-8000-00805f9b34fb"), "2a6e");
    EXPECT_EQ(bt_uuid_short("1234abcd-0000-1000-8000-00805f9b34fb"), "1234abcd");
    EXPECT_EQ(bt_uuid_short("f0e1d2c3-0000-4000-8000-00000000a001"), "");
    EXPECT_EQ(bt_uuid_short(nullptr), "");
}

}  // namespace
