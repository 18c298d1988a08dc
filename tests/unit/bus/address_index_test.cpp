// The index of device paths by address: a lookup reads only the paths noted under the address
// asked for, so an address no device has costs no walk however many devices there are.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "bus/address_index.h"

namespace {

std::string device_address(int n) {
    char text[18];
    g_snprintf(text, sizeof text, "AA:BB:CC:%02X:%02X:%02X", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    return text;
}

std::string device_path(const std::string& address) {
    std::string path = "/org/bluez/hci0/dev_" + address;
    for (char& c : path)
        if (c == ':') c = '_';
    return path;
}

// A caller's table of addresses by path that counts how often the index reads it.
struct table {
    std::unordered_map<std::string, std::string> addresses;
    address_index index;
    int reads = 0;

    void add(const std::string& path, const std::string& address) {
        addresses[path] = address;
        index.note(address.c_str(), path);
    }
    const std::string* lookup(const std::string& address) {
        reads = 0;
        return index.lookup(address, [&](const std::string& path) {
            ++reads;
            auto at = addresses.find(path);
            return at == addresses.end() ? nullptr : at->second.c_str();
        });
    }
};

TEST(AddressIndex, AHitReadsOnePathAndAMissReadsNoneAmongTenThousandDevices) {
    table devices;
    for (int n = 0; n < 10000; ++n) devices.add(device_path(device_address(n)), device_address(n));

    for (const char* absent : {"11:22:33:44:55:66", "AA:BB:CC:00:27:10", "aa:bb:cc:00:00:0", ""}) {
        EXPECT_EQ(devices.lookup(absent), nullptr) << absent;
        EXPECT_EQ(devices.reads, 0) << absent;
    }
    for (int n : {0, 4711, 9999}) {
        std::string lower = device_address(n);
        for (char& c : lower) c = g_ascii_tolower(c);
        const std::string* path = devices.lookup(lower);
        ASSERT_NE(path, nullptr) << lower;
        EXPECT_EQ(*path, device_path(device_address(n)));
        EXPECT_EQ(devices.reads, 1) << lower;
    }
}

TEST(AddressIndex, ChangedDroppedAndSharedAddressesFollowTheTable) {
    table devices;
    const std::string first = "/org/bluez/hci0/dev_1", second = "/org/bluez/hci1/dev_1";
    devices.add(first, "AA:BB:CC:DD:EE:01");
    devices.add(second, "AA:BB:CC:DD:EE:01");
    devices.index.note("AA:BB:CC:DD:EE:01", first);  // noted twice, held once
    ASSERT_NE(devices.lookup("aa:bb:cc:dd:ee:01"), nullptr);
    EXPECT_EQ(*devices.lookup("aa:bb:cc:dd:ee:01"), first);

    // The table leaves the first path out (another adapter's): the second is found.
    devices.addresses.erase(first);
    ASSERT_NE(devices.lookup("AA:BB:CC:DD:EE:01"), nullptr);
    EXPECT_EQ(*devices.lookup("AA:BB:CC:DD:EE:01"), second);
    EXPECT_EQ(devices.reads, 2);

    // The second changes its address: its owner drops the old and notes the new.
    devices.addresses[second] = "AA:BB:CC:DD:EE:02";
    devices.index.drop("AA:BB:CC:DD:EE:01", second);
    devices.index.note("AA:BB:CC:DD:EE:02", second);
    ASSERT_NE(devices.lookup("AA:BB:CC:DD:EE:02"), nullptr);
    EXPECT_EQ(*devices.lookup("AA:BB:CC:DD:EE:02"), second);
    EXPECT_EQ(devices.lookup("AA:BB:CC:DD:EE:01"), nullptr);
    EXPECT_EQ(devices.reads, 1);  // the first path alone is still noted under the old address

    // Dropping a pair that is not noted leaves the others.
    devices.index.drop("AA:BB:CC:DD:EE:02", first);
    devices.index.drop(nullptr, second);
    EXPECT_NE(devices.lookup("AA:BB:CC:DD:EE:02"), nullptr);
    devices.index.drop("aa:bb:cc:dd:ee:02", second);
    EXPECT_EQ(devices.lookup("AA:BB:CC:DD:EE:02"), nullptr);
    EXPECT_EQ(devices.reads, 0);

    devices.index.clear();
    devices.addresses[first] = "AA:BB:CC:DD:EE:01";
    EXPECT_EQ(devices.lookup("AA:BB:CC:DD:EE:01"), nullptr);
}

}  // namespace
