// The daemon's copy of BlueZ's adapter and device objects: filled from a GetManagedObjects
// reply, kept by the signals, and what it tells the event producers of each change; the
// advertising-data maps as texts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "bus/bus_state.h"
#include "bus/object_copy.h"
#include "bus/variant_map.h"

namespace {

// Feeds the copy with D-Bus replies and signals written as GVariant text, then reads it back
// through the lookups. Every ObjectCopy test starts from the adapter and device that SetUp fills
// in; the signal functions then alter the records, and object_copy_last_change tells what the
// latest signal did. The copy and the driven adapter are shared by the whole process, so TearDown
// resets both. Lookups of devices show the driven adapter's only, while object_copy_size counts
// every record. The VariantMap test at the end uses none of this state.
constexpr const char* ADAPTER = "/org/bluez/hci0";
constexpr const char* DEVICE = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";

// No type is passed, so GLib infers it from the text alone. That is why the texts spell out int16,
// byte and objectpath, as a bare number would become an int32, and write @as [] or @a{sv} {}, as
// an empty container has no type to infer.
GVariant* parse(const char* text) {
    GError* error = nullptr;
    GVariant* value = g_variant_parse(nullptr, text, nullptr, nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    return g_variant_ref_sink(value);
}

class ObjectCopy : public ::testing::Test {
protected:
    void SetUp() override {
        // The reply is a tuple of one dictionary, from object path to interfaces to properties;
        // the comma before the last parenthesis makes it a tuple. The Introspectable interface and
        // the GATT service are there to be left out.
        g_autoptr(GVariant) reply = parse(
            "({objectpath '/org/bluez/hci0': {'org.bluez.Adapter1': {'Address': <'00:AA:01:00:00:00'>,"
            " 'Discovering': <false>}, 'org.freedesktop.DBus.Introspectable': @a{sv} {}},"
            " '/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01': {'org.bluez.Device1': {'Address': <'AA:BB:CC:DD:EE:01'>,"
            " 'RSSI': <int16 -60>, 'Adapter': <objectpath '/org/bluez/hci0'>}},"
            " '/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service0001': {'org.bluez.GattService1': {'UUID': <'180f'>}}},)");
        object_copy_fill(reply);
        // The adapter is set after the fill, so filling cannot depend on it: the copy takes what
        // the reply holds, and the filter acts when a reader asks.
        drive(ADAPTER);
    }
    void TearDown() override {
        object_copy_clear();
        drive(nullptr);
    }

    static void drive(const char* adapter) { g_free(m_adapter.exchange(g_strdup(adapter))); }

    // The text has the three parts of a PropertiesChanged signal: the interface, the new values by
    // name, and the names of invalidated properties.
    static void changed(const char* path, const char* text) {
        g_autoptr(GVariant) parameters = parse(text);
        object_copy_properties_changed(path, parameters);
    }
};

TEST_F(ObjectCopy, FillKeepsAdaptersAndDevicesOnly) {
    // One adapter and one device; the GATT service below the device is not counted.
    EXPECT_EQ(object_copy_size(), 2u);
    const auto devices = object_copy_devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].path, DEVICE);
    EXPECT_STREQ(property_string(*devices[0].device, "Address"), "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(devices[0].battery, nullptr);
    ASSERT_NE(object_copy_adapter(ADAPTER), nullptr);
    EXPECT_FALSE(property_bool(*object_copy_adapter(ADAPTER), "Discovering"));
    copied_device found;
    EXPECT_TRUE(object_copy_device("aa:bb:cc:dd:ee:01", &found));
    // An address one digit short must not match by its beginning.
    EXPECT_FALSE(object_copy_device("AA:BB:CC:DD:EE:0", &found));
}

TEST_F(ObjectCopy, OnlyTheDrivenAdaptersDevicesAreFoundThroughRemovalsAndAddressChanges) {
    // The same address on a second adapter, announced later: the copy holds both, the readers
    // give the driven adapter's alone, whichever path the index noted first.
    constexpr const char* SECOND = "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01";
    g_autoptr(GVariant) added = parse("(objectpath '/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01', {'org.bluez.Device1':"
                                      " {'Address': <'AA:BB:CC:DD:EE:01'>}})");
    object_copy_interfaces_added(added);
    // The second adapter's device is held and counted although no lookup shows it while hci0 is
    // driven.
    EXPECT_EQ(object_copy_size(), 3u);
    copied_device found;
    ASSERT_TRUE(object_copy_device("aa:bb:cc:dd:ee:01", &found));
    EXPECT_EQ(found.path, DEVICE);
    // A lookup by exact path goes through the same filter as one by address.
    EXPECT_FALSE(object_copy_device_at(SECOND, &found));
    ASSERT_EQ(object_copy_devices().size(), 1u);

    // Switching the adapter is enough to show the other device; nothing is filled again.
    drive("/org/bluez/hci1");
    ASSERT_TRUE(object_copy_device("aa:bb:cc:dd:ee:01", &found));
    EXPECT_EQ(found.path, SECOND);
    EXPECT_FALSE(object_copy_device_at(DEVICE, &found));
    ASSERT_EQ(object_copy_devices().size(), 1u);
    EXPECT_EQ(object_copy_devices()[0].path, SECOND);
    // An adapter whose path begins with the driven one's is another adapter.
    drive("/org/bluez/hci");
    EXPECT_TRUE(object_copy_devices().empty());
    EXPECT_FALSE(object_copy_device("AA:BB:CC:DD:EE:01", &found));
    // No adapter known yet: no device.
    drive(nullptr);
    EXPECT_TRUE(object_copy_devices().empty());
    drive(ADAPTER);

    g_autoptr(GVariant) removed = parse("(objectpath '/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01', ['org.bluez.Device1'])");
    object_copy_interfaces_removed(removed);
    // The second adapter still has this address, but with hci0 driven its device must not stand in
    // for the removed one.
    EXPECT_FALSE(object_copy_device("AA:BB:CC:DD:EE:01", &found));
    drive("/org/bluez/hci1");
    ASSERT_TRUE(object_copy_device("AA:BB:CC:DD:EE:01", &found));
    EXPECT_EQ(found.path, SECOND);

    // A changed address has to move in the index as well: the old one stops finding the device and
    // the new one starts to.
    changed(SECOND, "('org.bluez.Device1', {'Address': <'AA:BB:CC:DD:EE:02'>}, @as [])");
    EXPECT_FALSE(object_copy_device("AA:BB:CC:DD:EE:01", &found));
    ASSERT_TRUE(object_copy_device("aa:bb:cc:dd:ee:02", &found));
    EXPECT_EQ(found.path, SECOND);
}

TEST_F(ObjectCopy, AChangeMakesANewMapAndTellsWhatChanged) {
    // Taken before the signal, to show below that a change replaces the record's map and does not
    // write into the one a reader holds.
    copied_device before;
    ASSERT_TRUE(object_copy_device_at(DEVICE, &before));
    changed(DEVICE, "('org.bluez.Device1', {'RSSI': <int16 -50>, 'Alias': <'scale'>}, @as [])");
    // A reader's map stays as it took it.
    EXPECT_EQ(g_variant_get_int16(property_typed(*before.device, "RSSI", "n")), -60);
    copied_device after;
    ASSERT_TRUE(object_copy_device_at(DEVICE, &after));
    EXPECT_EQ(g_variant_get_int16(property_typed(*after.device, "RSSI", "n")), -50);
    EXPECT_STREQ(property_string(*after.device, "Alias"), "scale");
    const copy_change& change = object_copy_last_change();
    EXPECT_EQ(change.path, DEVICE);
    EXPECT_TRUE(change.device && change.advertising_reported && change.advertising_changed);

    // The same report again: reported, nothing changed.
    changed(DEVICE, "('org.bluez.Device1', {'RSSI': <int16 -50>}, @as [])");
    EXPECT_TRUE(object_copy_last_change().advertising_reported);
    EXPECT_FALSE(object_copy_last_change().advertising_changed);
    // Not advertising data at all.
    changed(DEVICE, "('org.bluez.Device1', {'Connected': <true>}, @as [])");
    EXPECT_TRUE(object_copy_last_change().device);
    EXPECT_FALSE(object_copy_last_change().advertising_reported);
    // Invalidated properties go.
    changed(DEVICE, "('org.bluez.Device1', @a{sv} {}, ['RSSI'])");
    ASSERT_TRUE(object_copy_device_at(DEVICE, &after));
    EXPECT_EQ(property_typed(*after.device, "RSSI", "n"), nullptr);
}

TEST_F(ObjectCopy, UnknownObjectsAndInterfacesAreNotMadeUp) {
    // A property change does not announce an object: a path the copy lacks stays out, and so does
    // an interface the device was not given, as with Battery1 on the next line.
    changed("/org/bluez/hci0/dev_11", "('org.bluez.Device1', {'RSSI': <int16 -50>}, @as [])");
    changed(DEVICE, "('org.bluez.Battery1', {'Percentage': <byte 5>}, @as [])");
    EXPECT_EQ(object_copy_size(), 2u);
    copied_device device;
    ASSERT_TRUE(object_copy_device_at(DEVICE, &device));
    EXPECT_EQ(device.battery, nullptr);
    EXPECT_FALSE(object_copy_last_change().battery_changed);
}

TEST_F(ObjectCopy, BatteryComesAndGoesWithItsInterface) {
    g_autoptr(GVariant) added = parse(
        "(objectpath '/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01', {'org.bluez.Battery1': {'Percentage': <byte 80>}})");
    object_copy_interfaces_added(added);
    EXPECT_TRUE(object_copy_last_change().battery_changed);
    copied_device device;
    ASSERT_TRUE(object_copy_device_at(DEVICE, &device));
    ASSERT_NE(device.battery, nullptr);
    EXPECT_EQ(g_variant_get_byte(property_typed(*device.battery, "Percentage", "y")), 80);
    // A battery signal that repeats 80 is no change; the 79 after it is.
    changed(DEVICE, "('org.bluez.Battery1', {'Percentage': <byte 80>}, @as [])");
    EXPECT_FALSE(object_copy_last_change().battery_changed);
    changed(DEVICE, "('org.bluez.Battery1', {'Percentage': <byte 79>}, @as [])");
    EXPECT_TRUE(object_copy_last_change().battery_changed);

    // Losing Battery1 takes away the battery map alone, and the device stays.
    g_autoptr(GVariant) battery_gone =
        parse("(objectpath '/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01', ['org.bluez.Battery1'])");
    object_copy_interfaces_removed(battery_gone);
    ASSERT_TRUE(object_copy_device_at(DEVICE, &device));
    EXPECT_EQ(device.battery, nullptr);
    // Losing Device1 removes the whole record, even when the list also names an interface the copy
    // never kept. The adapter is the one object left.
    g_autoptr(GVariant) device_gone = parse(
        "(objectpath '/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01', ['org.freedesktop.DBus.Properties', 'org.bluez.Device1'])");
    object_copy_interfaces_removed(device_gone);
    EXPECT_FALSE(object_copy_device_at(DEVICE, &device));
    EXPECT_EQ(object_copy_size(), 1u);
}

TEST_F(ObjectCopy, MalformedSignalsChangeNothing) {
    // The third part, the invalidated names, is missing. The same value then goes to all four
    // entry points, none of which takes this shape.
    g_autoptr(GVariant) wrong = parse("('org.bluez.Device1', {'RSSI': <int16 -1>})");
    object_copy_properties_changed(DEVICE, wrong);
    object_copy_interfaces_added(wrong);
    object_copy_interfaces_removed(wrong);
    // A fill with a malformed reply must not empty the copy first; the -60 read below shows that
    // the old record survived.
    object_copy_fill(wrong);
    object_copy_properties_changed(DEVICE, nullptr);
    copied_device device;
    ASSERT_TRUE(object_copy_device_at(DEVICE, &device));
    EXPECT_EQ(g_variant_get_int16(property_typed(*device.device, "RSSI", "n")), -60);
    // A property of another type than BlueZ declares reads as absent.
    changed(DEVICE, "('org.bluez.Device1', {'RSSI': <'loud'>}, @as [])");
    // The value is stored as it came, and the type is checked on reading: asking for "n" gives
    // null, while property_string returns the text.
    ASSERT_TRUE(object_copy_device_at(DEVICE, &device));
    EXPECT_EQ(property_typed(*device.device, "RSSI", "n"), nullptr);
    EXPECT_STREQ(property_string(*device.device, "RSSI"), "loud");
}

TEST_F(ObjectCopy, ReadersNeverSeeARecordMidChange) {
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    // The reader loops over the devices while the main thread sends changes. Each signal sets RSSI
    // to -n and Alias to the text of n, so a map mixing two signals shows up as a mismatch: for i
    // = 150 they are -50 and "50".
    std::thread reader([&] {
        while (!stop.load()) {
            for (const copied_device& device : object_copy_devices()) {
                // The values are borrowed from the map this copied_device holds, so they are not
                // released here and stay usable while the writer moves on.
                GVariant* rssi = property_typed(*device.device, "RSSI", "n");
                GVariant* alias = property_typed(*device.device, "Alias", "s");
                // Both change in one signal: a reader sees both or neither.
                if (rssi && alias) {
                    EXPECT_EQ(std::to_string(-g_variant_get_int16(rssi)), g_variant_get_string(alias, nullptr));
                }
                ++reads;
            }
        }
    });
    for (int i = 1; i < 2000; ++i) {
        g_autofree gchar* text = g_strdup_printf(
            "('org.bluez.Device1', {'RSSI': <int16 %d>, 'Alias': <'%d'>}, @as [])", -(i % 100), i % 100);
        changed(DEVICE, text);
    }
    // Has to come before the join, as the reader ends only when it sees the flag.
    stop = true;
    reader.join();
    // Shows that the reader looked at some device at all; without that the comparison would prove
    // nothing.
    EXPECT_GT(reads.load(), 0);
}

TEST(VariantMap, KeysAndValuesAsText) {
    struct entry_case {
        const char* value;
        text_entries expected;
        bool ok;
    };
    // A uint16 key becomes 0x and four lower-case hex digits, so 76 gives 0x004c, and a byte key
    // gets two digits; string keys stay as they are. Byte arrays become hex without separators,
    // and an empty one gives an empty text under its key. Entries keep the dictionary's order:
    // 0xffff comes before 0x0006.
    const entry_case cases[] = {
        {"{uint16 76: <[byte 0x02, 0x15, 0xaa]>}", {{"0x004c", "0215aa"}}, true},
        {"{uint16 0xffff: <@ay []>, uint16 6: <[byte 1]>}", {{"0xffff", ""}, {"0x0006", "01"}}, true},
        {"{'0000feaa-0000-1000-8000-00805f9b34fb': <[byte 0x10]>}", {{"0000feaa-0000-1000-8000-00805f9b34fb", "10"}}, true},
        {"{byte 0x16: <[byte 0xaa, 0xfe]>}", {{"0x16", "aafe"}}, true},
        {"@a{qv} {}", {}, true},
        // A value that is no byte array keeps GLib's text form; one inside a variant is bytes.
        {"{uint16 1: <'text'>, uint16 2: <<[byte 0xff]>>, uint16 3: <int32 7>}",
         {{"0x0001", "text"}, {"0x0002", "ff"}, {"0x0003", "7"}}, true},
        {"{'x': 1}", {}, false},  // a{si}: not a dictionary of variants
        {"[byte 1]", {}, false},
    };
    for (const entry_case& c : cases) {
        GError* error = nullptr;
        g_autoptr(GVariant) value = g_variant_parse(nullptr, c.value, nullptr, nullptr, &error);
        ASSERT_NE(value, nullptr) << c.value << ": " << (error ? error->message : "");
        text_entries entries;
        EXPECT_EQ(variant_dict_entries(value, &entries), c.ok) << c.value;
        // The refused values expect an empty list, so nothing may be added before the type is
        // found wrong.
        EXPECT_EQ(entries, c.expected) << c.value;
    }
    // A null value is refused before the output pointer, null here as well, is used.
    EXPECT_FALSE(variant_dict_entries(nullptr, nullptr));
}

}  // namespace
