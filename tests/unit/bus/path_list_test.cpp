// The registry's path lists: duplicates, first-only unlinking, and path strings that live while
// something holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bus/registry.h"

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

// A new owner's objects replace the old ones in one step; the list then behaves as one built by
// appending, and the strings no element holds any more are freed.
TEST(PathList, AssignReplacesEveryElementInOrder) {
    const std::size_t before = live_path_count();
    {
        path_list list;
        list.append("/old/1");
        list.append("/kept");
        list.assign({path_ref("/kept"), path_ref("/new/1"), path_ref("/kept"), path_ref()});
        EXPECT_EQ(texts(list), (std::vector<std::string>{"/kept", "/new/1", "/kept"}));
        EXPECT_FALSE(list.contains("/old/1"));
        EXPECT_EQ(live_path_count(), before + 2);
        EXPECT_FALSE(list.append_unique("/kept"));
        EXPECT_TRUE(list.unlink_first("/kept"));
        EXPECT_EQ(texts(list), (std::vector<std::string>{"/new/1", "/kept"}));
        list.assign({});
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(live_path_count(), before);
        list.append("/again");
        EXPECT_EQ(texts(list), (std::vector<std::string>{"/again"}));
    }
    EXPECT_EQ(live_path_count(), before);
}

TEST(PathList, HandedOutPathStaysValidAfterUnlinkAndIsReusedWhileHeld) {
    const std::size_t before = live_path_count();
    path_list list;
    list.append("/org/bluez/hci0/dev_held");
    {
        const path_ref held = list.snapshot().front();
        list.unlink_first("/org/bluez/hci0/dev_held");
        EXPECT_FALSE(list.contains("/org/bluez/hci0/dev_held"));
        EXPECT_STREQ(held, "/org/bluez/hci0/dev_held");
        list.append("/org/bluez/hci0/dev_held");
        EXPECT_EQ(list.snapshot().front().get(), held.get());
        list.unlink_first("/org/bluez/hci0/dev_held");
        EXPECT_EQ(live_path_count(), before + 1);
    }
    EXPECT_EQ(live_path_count(), before);
}

// Paths that nearby devices choose come and go by the thousand: once no list element, snapshot
// or reference holds a path, its string is gone, whichever way it left.
TEST(PathList, StringOfAPathNoLongerHeldIsFreed) {
    const std::size_t before = live_path_count();
    path_list devices, services;
    std::vector<path_ref> held;
    for (int i = 0; i < 4096; ++i) {
        const std::string path = "/org/bluez/hci0/dev_" + std::to_string(i);
        devices.append_unique(path.c_str());
        services.append((path + "/service0001").c_str());
        services.append((path + "/service0001").c_str());
    }
    EXPECT_EQ(live_path_count(), before + 2 * 4096);
    held = devices.snapshot();
    for (int i = 0; i < 4096; ++i) {
        const std::string path = "/org/bluez/hci0/dev_" + std::to_string(i);
        EXPECT_TRUE(devices.unlink_first(path.c_str()));
        EXPECT_TRUE(services.unlink_first((path + "/service0001").c_str()));
    }
    // One service element of each device is left, and the snapshot holds every device path.
    EXPECT_EQ(live_path_count(), before + 2 * 4096);
    EXPECT_STREQ(held.back(), "/org/bluez/hci0/dev_4095");
    held.clear();
    EXPECT_EQ(live_path_count(), before + 4096);
    services.clear();
    EXPECT_EQ(live_path_count(), before);
    EXPECT_FALSE(services.contains("/org/bluez/hci0/dev_1/service0001"));

    // A reference outlives the list it came from; copies and moves count as holders.
    path_ref kept;
    {
        path_list gone;
        gone.append("/org/bluez/hci0/dev_kept");
        kept = gone.snapshot().front();
    }
    path_ref copy = kept;
    path_ref moved = std::move(kept);
    EXPECT_EQ(kept.get(), nullptr);
    EXPECT_STREQ(copy, "/org/bluez/hci0/dev_kept");
    copy = path_ref();
    EXPECT_EQ(live_path_count(), before + 1);
    moved = path_ref("/org/bluez/hci0/dev_other");
    EXPECT_STREQ(moved, "/org/bluez/hci0/dev_other");
    moved = path_ref();
    EXPECT_EQ(live_path_count(), before);
}

// The listener thread reads snapshots while the main loop lists and unlists devices: a string
// freed under a reader shows under the sanitizers.
TEST(PathList, SnapshotsReadWhilePathsComeAndGo) {
    const std::size_t before = live_path_count();
    path_list list;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            for (const path_ref& path : list.snapshot()) EXPECT_TRUE(g_str_has_prefix(path, "/org/bluez/hci0/dev_"));
        }
    });
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 50; ++i)
            list.append_unique(("/org/bluez/hci0/dev_" + std::to_string(round * 50 + i)).c_str());
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(list.unlink_first(("/org/bluez/hci0/dev_" + std::to_string(round * 50 + i)).c_str()));
    }
    done = true;
    reader.join();
    EXPECT_EQ(live_path_count(), before);
}

// The index that spares walks must answer as a walk of the list would: checked against a plain
// vector under a long random mix of appends (with repeats), unique appends and unlinks.
TEST(PathList, AgreesWithAPlainListUnderRandomChanges) {
    path_list list;
    std::vector<std::string> model;
    std::mt19937 random(17);
    for (int step = 0; step < 20000; ++step) {
        const std::string path = "/org/bluez/hci0/dev_" + std::to_string(random() % 64);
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
