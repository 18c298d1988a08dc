// The registry's path lists: duplicates, first-only unlinking and run-long path strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry.h"

namespace {

std::vector<std::string> texts(const path_list& list) {
    std::vector<std::string> result;
    for (const gchar* path : list.snapshot()) result.emplace_back(path);
    return result;
}

TEST(PathList, AppendKeepsDuplicatesAndAppendUniqueDoesNot) {
    path_list gatt, devices;
    gatt.append("/org/bluez/hci0/dev_1/service0001");
    gatt.append("/org/bluez/hci0/dev_1/service0001");
    EXPECT_EQ(texts(gatt).size(), 2u);

    EXPECT_TRUE(devices.append_unique("/org/bluez/hci0/dev_1"));
    EXPECT_FALSE(devices.append_unique("/org/bluez/hci0/dev_1"));
    EXPECT_TRUE(devices.append_unique("/org/bluez/hci0/dev_2"));
    EXPECT_EQ(texts(devices), (std::vector<std::string>{"/org/bluez/hci0/dev_1", "/org/bluez/hci0/dev_2"}));
}

TEST(PathList, UnlinkTakesOnlyTheFirstEqualPath) {
    path_list list;
    list.append("/a");
    list.append("/b");
    list.append("/a");
    EXPECT_TRUE(list.unlink_first("/a"));
    EXPECT_EQ(texts(list), (std::vector<std::string>{"/b", "/a"}));
    EXPECT_FALSE(list.unlink_first("/c"));
    EXPECT_TRUE(list.unlink_first("/a"));
    EXPECT_TRUE(list.unlink_first("/b"));
    EXPECT_TRUE(list.empty());
}

TEST(PathList, HandedOutPathStaysValidAfterUnlinkAndIsReused) {
    path_list list;
    list.append("/org/bluez/hci0/dev_held");
    const gchar* held = list.snapshot().front();
    list.unlink_first("/org/bluez/hci0/dev_held");
    EXPECT_FALSE(list.contains("/org/bluez/hci0/dev_held"));
    EXPECT_STREQ(held, "/org/bluez/hci0/dev_held");
    list.append("/org/bluez/hci0/dev_held");
    EXPECT_EQ(list.snapshot().front(), held);
}

}  // namespace
