// The keeper's rules: error classes, the spacing of attempts, the global window, arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keeper/keep_policy.h"

namespace {

// A D-Bus error name with its message, and the class the keeper must put it in.
struct ClassCase {
    const char* name;
    const char* message;
    keep_class expected;
};

class Classify : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classify, ByNameAndMessage) {
    const ClassCase& c = GetParam();
    EXPECT_EQ(keep_classify(c.name, c.message), c.expected) << c.name << " " << c.message;
}

// The name alone does not always decide. org.bluez.Error.Failed is transient with
// le-connection-abort-by-local but refused with Input/output error, so the message has to be
// looked at as well. A page timeout counts as refused although the D-Bus Timeout error is
// transient.
INSTANTIATE_TEST_SUITE_P(
    Errors, Classify,
    ::testing::Values(
        ClassCase{"org.bluez.Error.Failed", "le-connection-abort-by-local", keep_class::transient},
        ClassCase{"org.bluez.Error.Failed", "br-connection-canceled", keep_class::transient},
        ClassCase{"org.bluez.Error.InProgress", "Operation already in progress", keep_class::transient},
        ClassCase{"org.freedesktop.DBus.Error.NoReply", "Did not receive a reply", keep_class::transient},
        ClassCase{"org.freedesktop.DBus.Error.Timeout", "", keep_class::transient},
        ClassCase{"org.bluez.Error.Failed", "Input/output error", keep_class::refused},
        ClassCase{"org.bluez.Error.Failed", "br-connection-page-timeout", keep_class::refused},
        ClassCase{"org.bluez.Error.AuthenticationFailed", "Authentication Failed", keep_class::refused},
        ClassCase{"org.bluez.Error.DoesNotExist", "Does Not Exist", keep_class::gone},
        ClassCase{"org.freedesktop.DBus.Error.UnknownObject", "Unknown object", keep_class::gone},
        ClassCase{"org.freedesktop.DBus.Error.UnknownMethod", "No such method", keep_class::gone},
        ClassCase{"org.bluez.Error.NotReady", "Resource Not Ready", keep_class::adapter_off},
        ClassCase{"org.freedesktop.DBus.Error.ServiceUnknown", "not provided", keep_class::no_bluez},
        ClassCase{"org.freedesktop.DBus.Error.NameHasNoOwner", "", keep_class::no_bluez},
        ClassCase{"org.bluez.Error.AlreadyConnected", "Already Connected", keep_class::connected},
        ClassCase{"", "", keep_class::refused}));

TEST(Spacing, TransientDoublesFromAQuarterSecondToTheCap) {
    std::vector<keep_time> seen;
    keep_time spacing = 0;
    // Each result is stored in spacing and fed into the next call, so the list is one run of
    // failures that starts from zero.
    for (int i = 0; i < 12; ++i) seen.push_back(spacing = keep_next_spacing(spacing, keep_class::transient));
    // In microseconds: a quarter of a second, doubled each time. After 32 seconds doubling would
    // give 64, which the cap cuts to 60, and there it stays.
    const std::vector<keep_time> expected = {250000, 500000, 1000000, 2000000, 4000000, 8000000,
                                             16000000, 32000000, 60000000, 60000000, 60000000, 60000000};
    EXPECT_EQ(seen, expected);
}

TEST(Spacing, RefusedStartsAtASecondAndNeverShrinks) {
    // Zero means no failure so far. A refusal then starts at a full second, four times the first
    // step of a transient error.
    EXPECT_EQ(keep_next_spacing(0, keep_class::refused), KEEP_SECOND);
    // After transient failures a refusal doubles what is there; a transient one after a
    // refusal does not bring the spacing back down.
    EXPECT_EQ(keep_next_spacing(4 * KEEP_SECOND, keep_class::refused), 8 * KEEP_SECOND);
    EXPECT_EQ(keep_next_spacing(KEEP_SECOND, keep_class::transient), 2 * KEEP_SECOND);
    // At the cap a further refusal changes nothing.
    EXPECT_EQ(keep_next_spacing(KEEP_MAX_SPACING, keep_class::refused), KEEP_MAX_SPACING);
}

// These four classes neither lengthen nor reset the spacing: 2 seconds go in and 2 seconds come
// out, so a later failure goes on from the value reached before.
TEST(Spacing, WaitingClassesLeaveItAlone) {
    for (keep_class c : {keep_class::gone, keep_class::adapter_off, keep_class::no_bluez, keep_class::connected})
        EXPECT_EQ(keep_next_spacing(2 * KEEP_SECOND, c), 2 * KEEP_SECOND) << keep_class_name(c);
}

// The time is passed in, so the test needs no clock and no sleep. next_allowed answers with the
// earliest permitted time, and note_start records an attempt that was made.
TEST(RateWindow, EightStartsInAnySecond) {
    keep_rate_window window;
    const keep_time t0 = 100 * KEEP_SECOND;
    // The starts lie one microsecond apart, so they also leave the window one by one.
    for (unsigned i = 0; i < KEEP_ATTEMPTS_PER_SECOND; ++i) {
        EXPECT_EQ(window.next_allowed(t0 + i), t0 + i);
        window.note_start(t0 + i);
    }
    // The ninth waits until the first has left the window, and so on.
    EXPECT_EQ(window.next_allowed(t0 + 10), t0 + KEEP_SECOND);
    window.note_start(t0 + KEEP_SECOND);
    EXPECT_EQ(window.next_allowed(t0 + KEEP_SECOND), t0 + 1 + KEEP_SECOND);
    // After five seconds all the recorded starts are too old to count, so the time asked for comes
    // back unchanged.
    EXPECT_EQ(window.next_allowed(t0 + 5 * KEEP_SECOND), t0 + 5 * KEEP_SECOND);
}

TEST(Address, NormalFormIsUpperCase) {
    std::string normal;
    EXPECT_TRUE(keep_parse_address("aa:bb:cc:dd:ee:0f", &normal));
    EXPECT_EQ(normal, "AA:BB:CC:DD:EE:0F");
    // Besides wrong lengths, separators and digits, the list has an address of the right length
    // with one colon out of place, and one with a space at the end, which is not trimmed.
    for (const char* bad : {"", "AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00", "AA-BB-CC-DD-EE-FF", "AA:BB:CC:DD:EE:FG",
                            "AAB:B:CC:DD:EE:FF", "AA:BB:CC:DD:EE:F "})
        EXPECT_FALSE(keep_parse_address(bad, &normal)) << bad;
}

// Four digits are padded to eight, and eight are used as they are, before the fixed tail is added.
// The full form just turns to lower case.
TEST(Uuid, ShortFormsOnTheBaseAndLowerCase) {
    std::string normal;
    EXPECT_TRUE(keep_parse_uuid("2A37", &normal));
    EXPECT_EQ(normal, "00002a37-0000-1000-8000-00805f9b34fb");
    EXPECT_TRUE(keep_parse_uuid("0x12345678", &normal));
    EXPECT_EQ(normal, "12345678-0000-1000-8000-00805f9b34fb");
    EXPECT_TRUE(keep_parse_uuid("12345678-1234-5678-1234-56789ABCDEF1", &normal));
    EXPECT_EQ(normal, "12345678-1234-5678-1234-56789abcdef1");
    // A length between the accepted ones is refused, and so is a full form that is one digit short
    // or has a wrong separator.
    for (const char* bad : {"", "2a3", "0x", "2a37x", "12345678-1234-5678-1234-56789abcdef", "12345678_1234-5678-1234-56789abcdef1",
                            "1234567g-1234-5678-1234-56789abcdef1"})
        EXPECT_FALSE(keep_parse_uuid(bad, &normal)) << bad;
}

TEST(Arguments, NotifyRepeatsOnceEachAndScan) {
    keep_request request;
    std::string error;
    // 2a37 and the long form name the same UUID. They become equal once normalised, so the second
    // is dropped, and the order of first mention is kept.
    ASSERT_TRUE(keep_parse_arguments({"aa:bb:cc:dd:ee:01", "--notify", "2a37", "--scan", "--notify",
                                      "00002A37-0000-1000-8000-00805f9b34fb", "--notify", "2a19"},
                                     &request, &error));
    EXPECT_EQ(request.address, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(request.notify, (std::vector<std::string>{"00002a37-0000-1000-8000-00805f9b34fb",
                                                         "00002a19-0000-1000-8000-00805f9b34fb"}));
    EXPECT_TRUE(request.scan);
    // The option is the last word, so there is no UUID for it to take.
    EXPECT_FALSE(keep_parse_arguments({"AA:BB:CC:DD:EE:01", "--notify"}, &request, &error));
    EXPECT_EQ(error, "--notify needs a UUID");
    // One address is accepted; a second one is read as an option, and the message says so.
    EXPECT_FALSE(keep_parse_arguments({"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"}, &request, &error));
    EXPECT_EQ(error, "unknown option of keep: AA:BB:CC:DD:EE:02");
}

}  // namespace
