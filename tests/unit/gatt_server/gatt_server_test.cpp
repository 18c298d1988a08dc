// The pure pieces of the GATT server: the path scheme, the notify-send byte and the lookups
// over the local records.
#include <gtest/gtest.h>

#include <string>

#include "gatt_server/gatt_server.h"

namespace {

// Runs the string helpers through tables of inputs in parameterized suites, and the UUID and path
// lookups through a small record tree in the global list gatt_services. The Records fixture holds
// gatt_records_mutex from construction to destruction, builds one service with two characteristics
// and three descriptors in SetUp, and frees them in TearDown. The lookups hand back pointers, so a
// test uses them before TearDown runs. RecordsEmpty has no fixture: it takes the mutex itself and
// needs the list to be null again.
struct PathCase {
    const char* adapter;
    const char* address;
    int number;
    const char* expected;
};

// An empty fixture that only fixes the parameter type, so that TEST_P can read its row with
// GetParam().
class ServicePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ServicePath, JoinsAdapterAddressAndNumber) {
    const PathCase& c = GetParam();
    // The function returns a heap string that the caller owns; g_autofree releases it with g_free
    // when the scope ends, also after a failed expectation.
    g_autofree gchar* path = gatt_service_object_path(c.adapter, c.address, c.number);
    EXPECT_STREQ(path, c.expected);
}

// The number is written in plain decimal without padding, so 12 gives "service12". An address is
// not checked for its form: ":x::y:" turns into "_x__y_" behind the fixed "dev_", and an empty one
// leaves "dev_" standing alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServicePath,
    ::testing::Values(
        PathCase{"/org/bluez/hci0", "AA:BB:CC:DD:EE:FF", 1,
                 "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service1"},
        PathCase{"/org/bluez/hci1", "00:01:02:03:04:05", 12,
                 "/org/bluez/hci1/dev_00_01_02_03_04_05/service12"},
        // Every colon is replaced, also leading, trailing and doubled ones.
        PathCase{"/a", ":x::y:", 1, "/a/dev__x__y_/service1"},
        PathCase{"/a", "", 2, "/a/dev_/service2"}));

// One row of text and the byte it must give. The text may be null, so code that prints a row has
// to check it first.
struct ByteCase {
    const char* text;
    int expected;
};

class NotifyByte : public ::testing::TestWithParam<ByteCase> {};

TEST_P(NotifyByte, IsLowEightBitsOfLeadingNumber) {
    const ByteCase& c = GetParam();
    EXPECT_EQ(notify_value_byte(c.text), c.expected) << "text: " << (c.text ? c.text : "(null)");
}

// The number wraps modulo 256 instead of being clamped: 300 is 256 + 44, so it gives 0x2c, and
// -257 is -2 * 256 + 255, so it gives 0xff. Leading white space is skipped and reading stops at
// the first character that is no digit, which makes "12abc" 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyByte,
    ::testing::Values(ByteCase{"5", 0x05}, ByteCase{"300", 0x2c}, ByteCase{"256", 0x00},
                      ByteCase{"255", 0xff}, ByteCase{"-1", 0xff}, ByteCase{"-256", 0x00},
                      ByteCase{"-257", 0xff}, ByteCase{"+7", 0x07}, ByteCase{"12abc", 12},
                      ByteCase{"\t9", 9},
                      // Far beyond any integer type: still the exact low 8 bits (10^30 mod 256).
                      ByteCase{"1000000000000000000000000000000", 0x00},
                      ByteCase{"1000000000000000000000000000001", 0x01},
                      // No number at the start: 0, never an undefined value.
                      ByteCase{"abc", 0}, ByteCase{"", 0}, ByteCase{"-", 0}, ByteCase{"x5", 0},
                      ByteCase{nullptr, 0}));

// Builds records as gatt-service would, without a bus.
class Records : public ::testing::Test {
protected:
    // The strings are duplicated so that the record owns heap memory and not pointers to the
    // caller's literals. value_length has to agree with the one byte allocated for desc_value.
    static gatt_desc_info* descriptor(const char* path, const char* uuid) {
        auto* info = g_new0(gatt_desc_info, 1);
        info->desc_path = g_strdup(path);
        info->desc_uuid = g_strdup(uuid);
        info->value_length = 1;
        info->desc_value = static_cast<guint8*>(g_malloc0(1));
        return info;
    }
    // Built like descriptor(). g_new0 leaves desc_data null, which GLib takes as an empty list, so
    // descriptors can be appended straight away.
    static gatt_char_info* characteristic(const char* path, const char* uuid) {
        auto* info = g_new0(gatt_char_info, 1);
        info->char_path = g_strdup(path);
        info->char_uuid = g_strdup(uuid);
        info->value_length = 1;
        info->char_value = static_cast<guint8*>(g_malloc0(1));
        return info;
    }

    void SetUp() override {
        // A list left by another test would mix its records into the lookups. A fatal failure here
        // skips the test body, but TearDown still runs.
        ASSERT_EQ(gatt_services, nullptr);
        auto* service = g_new0(gatt_service_info, 1);
        service->serv_path = g_strdup("/s1");
        service->serv_uuid = g_strdup("00001802-0000-1000-8000-00805f9b34fb");
        service->is_svc_primary = TRUE;
        auto* c1 = characteristic("/s1/characteristic1", "00002a06-0000-1000-8000-00805f9b34fb");
        // g_list_append returns the head of the list, which is new when the list was empty, so the
        // result has to be stored.
        c1->desc_data = g_list_append(c1->desc_data, descriptor("/s1/characteristic1/descriptor1",
                                                                "8260c653-1a54-426b-9e36-e84c238bc669"));
        // The second characteristic carries a descriptor with the first one's UUID: the
        // first match in list order wins.
        auto* c2 = characteristic("/s1/characteristic2", "00002afa-0000-1000-8000-00805f9b34fb");
        c2->desc_data = g_list_append(c2->desc_data, descriptor("/s1/characteristic2/descriptor1",
                                                                "00000000-1a54-426b-9e36-e84c238bc669"));
        c2->desc_data = g_list_append(c2->desc_data, descriptor("/s1/characteristic2/descriptor2",
                                                                "8260c653-1a54-426b-9e36-e84c238bc669"));
        service->char_data = g_list_append(service->char_data, c1);
        service->char_data = g_list_append(service->char_data, c2);
        gatt_services = g_list_append(gatt_services, service);
    }

    // Frees from the leaves up: the descriptors of a characteristic, then the characteristic, then
    // the service. The order matters because each list is reached through a field of the record
    // freed after it.
    void TearDown() override {
        for (GList* s = gatt_services; s; s = s->next) {
            auto* service = static_cast<gatt_service_info*>(s->data);
            for (GList* c = service->char_data; c; c = c->next) {
                auto* info = static_cast<gatt_char_info*>(c->data);
                // Releases the list nodes along with the records; the lambda gives the typed free
                // function the gpointer signature that GLib calls.
                g_list_free_full(info->desc_data, [](gpointer d) {
                    free_gatt_desc_info(static_cast<gatt_desc_info*>(d));
                });
                free_gatt_char_info(info);
            }
            g_list_free(service->char_data);
            free_gatt_service_info(service);
        }
        g_list_free(gatt_services);
        // Without this the next SetUp and RecordsEmpty would find a dangling pointer where they
        // assert null.
        gatt_services = nullptr;
    }

    // Taken before SetUp and released after TearDown, as a member of the fixture. std::mutex is
    // not recursive, so the lookups called by these tests must leave the locking to their caller.
    std::lock_guard<std::mutex> lock_{gatt_records_mutex};
};

// One UUID belongs to two descriptors, under the first and the second characteristic; the expected
// path is the one under the first.
TEST_F(Records, PathFromUuidFindsCharacteristicsAndDescriptorsInListOrder) {
    struct Case {
        const char* uuid;
        gboolean char_flag;
        const char* path;  // null: no match
    };
    const Case cases[] = {
        {"00002a06-0000-1000-8000-00805f9b34fb", TRUE, "/s1/characteristic1"},
        {"00002afa-0000-1000-8000-00805f9b34fb", TRUE, "/s1/characteristic2"},
        {"8260c653-1a54-426b-9e36-e84c238bc669", FALSE, "/s1/characteristic1/descriptor1"},
        {"00000000-1a54-426b-9e36-e84c238bc669", FALSE, "/s1/characteristic2/descriptor1"},
        // The service's own UUID is never searched; comparisons are case-sensitive.
        {"00001802-0000-1000-8000-00805f9b34fb", FALSE, nullptr},
        {"00002A06-0000-1000-8000-00805F9B34FB", FALSE, nullptr},
        {nullptr, FALSE, nullptr},
        {"", FALSE, nullptr},
    };
    for (const Case& c : cases) {
        const service_path found = gatt_find_path_from_uuid(c.uuid);
        SCOPED_TRACE(c.uuid ? c.uuid : "(null)");
        // char_flag is FALSE for a descriptor and also when nothing matched, so only a null
        // object_path tells the two apart.
        EXPECT_EQ(found.char_flag, c.char_flag);
        EXPECT_STREQ(found.object_path, c.path);
    }
}

// A UUID that exists in the tree, but on descriptors, must still give null here.
TEST_F(Records, CharFromUuidSearchesOnlyCharacteristics) {
    gatt_char_info* found = gatt_find_char_from_uuid("00002afa-0000-1000-8000-00805f9b34fb");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->char_path, "/s1/characteristic2");
    EXPECT_EQ(gatt_find_char_from_uuid("8260c653-1a54-426b-9e36-e84c238bc669"), nullptr);
    EXPECT_EQ(gatt_find_char_from_uuid(nullptr), nullptr);
}

// Paths have to match in full: "/s1/" with its trailing slash does not find "/s1", and null finds
// nothing.
TEST_F(Records, FindByPath) {
    ASSERT_NE(find_service_from_service("/s1"), nullptr);
    EXPECT_EQ(find_service_from_service("/s1/"), nullptr);
    EXPECT_EQ(find_service_from_service(nullptr), nullptr);

    gatt_char_info* c2 = gatt_find_char_from_path("/s1/characteristic2");
    ASSERT_NE(c2, nullptr);
    EXPECT_STREQ(c2->char_uuid, "00002afa-0000-1000-8000-00805f9b34fb");
    // A descriptor path is not a characteristic, and the reverse.
    EXPECT_EQ(gatt_find_char_from_path("/s1/characteristic2/descriptor1"), nullptr);
    EXPECT_EQ(gatt_find_desc_from_path("/s1/characteristic2"), nullptr);

    gatt_desc_info* d = gatt_find_desc_from_path("/s1/characteristic2/descriptor2");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->desc_uuid, "8260c653-1a54-426b-9e36-e84c238bc669");
}

// Covers the null list head, which the fixture's tests cannot reach because SetUp fills the list.
TEST(RecordsEmpty, LookupsFindNothingWithoutServices) {
    std::lock_guard lock(gatt_records_mutex);
    ASSERT_EQ(gatt_services, nullptr);
    EXPECT_EQ(gatt_find_path_from_uuid("00002a06-0000-1000-8000-00805f9b34fb").object_path, nullptr);
    EXPECT_EQ(gatt_find_char_from_uuid("00002a06-0000-1000-8000-00805f9b34fb"), nullptr);
    EXPECT_EQ(gatt_find_char_from_path("/"), nullptr);
    EXPECT_EQ(gatt_find_desc_from_path("/"), nullptr);
}

}  // namespace
