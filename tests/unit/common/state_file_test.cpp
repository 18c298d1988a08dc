// State files and their directory: only what this user wrote is read, and nothing planted at
// the path blocks the reader or feeds it without end.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <glib.h>
#include <glib/gstdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/state_file.h"

namespace {

class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        g_autofree gchar* dir = g_dir_make_tmp("state-file-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        path_ = dir_ + "/state";
    }
    void TearDown() override {
        g_autofree gchar* command = g_strdup_printf("rm -rf '%s'", dir_.c_str());
        ASSERT_EQ(system(command), 0);
    }
    void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
        ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    std::string dir_, path_;
};

TEST_F(StateFile, OurRegularFileIsReadAndAMissingOneIsAbsent) {
    std::string text = "stale", why;
    EXPECT_EQ(state_file_read(path_, 100, &text, &why), state_file_status::absent);
    EXPECT_EQ(text, "");
    write(path_, "0x00010005\n", 0600);
    EXPECT_EQ(state_file_read(path_, 100, &text, &why), state_file_status::read);
    EXPECT_EQ(text, "0x00010005\n");
    EXPECT_EQ(state_file_read(path_, 11, &text, &why), state_file_status::read) << "the bound itself is allowed";
}

struct Plant {
    const char* what;
    std::function<bool(const std::string& path, const std::string& dir)> make;
    const char* why;
};

TEST_F(StateFile, WhatIsNotOursIsRefusedWithoutBlockingOrReadingOn) {
    const Plant plants[] = {
        {"fifo", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0600) == 0; }, "a FIFO"},
        {"link to /dev/zero", [](const std::string& p, const std::string&) { return symlink("/dev/zero", p.c_str()) == 0; },
         "a link"},
        {"link to our own file",
         [](const std::string& p, const std::string& d) {
             return g_file_set_contents((d + "/real").c_str(), "x", -1, nullptr) && symlink("real", p.c_str()) == 0;
         },
         "a link"},
        {"directory", [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0700) == 0; },
         "a directory"},
        {"group-writable file",
         [](const std::string& p, const std::string&) {
             return g_file_set_contents(p.c_str(), "x", -1, nullptr) && chmod(p.c_str(), 0664) == 0;
         },
         "writable by group or others"},
        {"world-writable file",
         [](const std::string& p, const std::string&) {
             return g_file_set_contents(p.c_str(), "x", -1, nullptr) && chmod(p.c_str(), 0646) == 0;
         },
         "writable by group or others"},
        {"other user's file",
         [](const std::string& p, const std::string&) {
             return g_file_set_contents(p.c_str(), "x", -1, nullptr) && chown(p.c_str(), 65534, 65534) == 0;
         },
         "owned by another user"},
        {"file over the bound",
         [](const std::string& p, const std::string&) {
             return g_file_set_contents(p.c_str(), "x", -1, nullptr) && truncate(p.c_str(), 1 << 30) == 0;
         },
         "larger than 4096 bytes"},
    };
    for (const Plant& plant : plants) {
        g_autofree gchar* command = g_strdup_printf("rm -rf '%s' '%s/real'", path_.c_str(), dir_.c_str());
        ASSERT_EQ(system(command), 0);
        if (!plant.make(path_, dir_)) {
            EXPECT_STREQ(plant.what, "other user's file") << "only root may give a file away: " << g_strerror(errno);
            continue;
        }
        auto read = std::async(std::launch::async, [this] {
            std::string text, why;
            const state_file_status status = state_file_read(path_, 4096, &text, &why);
            return std::make_tuple(status, text, why);
        });
        if (read.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            const int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) close(writer);
            ADD_FAILURE() << plant.what << ": the read blocked";
            read.wait();
            continue;
        }
        const auto [status, text, why] = read.get();
        EXPECT_EQ(status, state_file_status::refused) << plant.what;
        EXPECT_EQ(text, "") << plant.what;
        EXPECT_NE(why.find(plant.why), std::string::npos) << plant.what << ": " << why;
    }
}

TEST_F(StateFile, DirectoryChecks) {
    std::string why;
    EXPECT_EQ(state_dir_check(path_, &why), state_file_status::absent);
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    EXPECT_EQ(state_dir_check(path_, &why), state_file_status::read) << why;
    ASSERT_EQ(chmod(path_.c_str(), 0775), 0);
    EXPECT_EQ(state_dir_check(path_, &why), state_file_status::refused);
    EXPECT_EQ(why, "writable by group or others");
    ASSERT_EQ(chmod(path_.c_str(), 0755), 0);
    const std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    EXPECT_EQ(state_dir_check(link, &why), state_file_status::refused);
    EXPECT_EQ(why, "a link");
    const std::string file = dir_ + "/file";
    write(file, "");
    EXPECT_EQ(state_dir_check(file, &why), state_file_status::refused);
    EXPECT_EQ(why, "not a directory") << "a file where the directory should be";
    if (chown(path_.c_str(), 65534, 65534) == 0) {
        EXPECT_EQ(state_dir_check(path_, &why), state_file_status::refused);
        EXPECT_NE(why.find("owned by another user"), std::string::npos) << why;
    }
}

}  // namespace
