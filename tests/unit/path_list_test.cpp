// The registry's path lists: duplicates, first-only unlinking and run-long path strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "registry.h"

namespace {

// Copies a list's snapshot into strings, so the tests compare contents and order by value and not
// by the pointers that path_list hands out. The fixed cases each check one rule of the list, and
// the random case at the end compares the whole list with a plain vector.
std::vector<std::string> texts(const path_list& list) {
    std::vector<std::string> result;
    for (const gchar* path : list.snapshot()) result.emplace_back(path);
    return result;
}

TEST(PathList, AppendKeepsDuplicatesAndAppendUniqueDoesNot) {
    path_list gatt, devices;
    gatt.append("/org/bluez/hci0/dev_1/service0001");
    gatt.append("/org/bluez/hci0/dev_1/service0001");
    // The equal path counts twice, since append does not look for an earlier entry. append_unique
    // does, and its result says whether the path was added.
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
    // The first "/a" goes and the one behind "/b" stays. Taking the last equal entry instead would
    // leave "/a", "/b".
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
    // Keeps the raw pointer and not a copy: it is read again after the unlink, and a later append
    // of equal text must hand out the same address.
    const gchar* held = list.snapshot().front();
    list.unlink_first("/org/bluez/hci0/dev_held");
    EXPECT_FALSE(list.contains("/org/bluez/hci0/dev_held"));
    EXPECT_STREQ(held, "/org/bluez/hci0/dev_held");
    list.append("/org/bluez/hci0/dev_held");
    EXPECT_EQ(list.snapshot().front(), held);
}

// The index that spares walks must answer as a walk of the list would: checked against a plain
// vector under a long random mix of appends (with repeats), unique appends and unlinks.
TEST(PathList, AgreesWithAPlainListUnderRandomChanges) {
    path_list list;
    std::vector<std::string> model;
    // The fixed seed repeats the same sequence in each run, so a failing step can be reached
    // again.
    std::mt19937 random(17);
    for (int step = 0; step < 20000; ++step) {
        const std::string path = "/org/bluez/hci0/dev_" + std::to_string(random() % 64);
        // The values 2 and 3 both unlink, against one value for each kind of append, so the list
        // stays short and the path is often absent.
        switch (random() % 4) {
        case 0:
            list.append(path.c_str());
            model.push_back(path);
            break;
        case 1: {
            const bool listed = std::find(model.begin(), model.end(), path) != model.end();
            ASSERT_EQ(list.append_unique(path.c_str()), !listed) << path;
            if (!listed) model.push_back(path);
            break;
        }
        default: {
            const auto first = std::find(model.begin(), model.end(), path);
            ASSERT_EQ(list.unlink_first(path.c_str()), first != model.end()) << path;
            if (first != model.end()) model.erase(first);
        }
        }
        ASSERT_EQ(list.contains(path.c_str()), std::find(model.begin(), model.end(), path) != model.end());
        // Comparing whole lists is the costly check, so it runs on step 0 and each 97th step after
        // it.
        if (step % 97 == 0) {
            ASSERT_EQ(texts(list), model) << "after step " << step;
        }
    }
    EXPECT_EQ(texts(list), model);
    EXPECT_EQ(list.empty(), model.empty());
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.contains("/org/bluez/hci0/dev_1"));
}

}  // namespace
