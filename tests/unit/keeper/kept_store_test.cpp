// The kept set on disk: written whole and atomically, read back, refused whole when damaged.
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <string>
#include <vector>

#include "keeper/kept_store.h"

namespace {

// Gives each test a temporary directory of its own. The state directory below it is not created in
// SetUp, so a test that saves first also shows that saving creates it.
class KeptStore : public ::testing::Test {
protected:
    void SetUp() override {
        // GLib replaces the X characters to get a unique name and returns a string the caller must
        // free; it is copied into directory_ before that happens.
        g_autofree gchar* dir = g_dir_make_tmp("kept-store-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        directory_ = dir;
        file_ = directory_ + "/state/kept.json";
    }
    void TearDown() override {
        g_autofree gchar* command = g_strdup_printf("rm -rf '%s'", directory_.c_str());
        ASSERT_EQ(system(command), 0);
    }
    // Puts text in the store's place directly, without going through kept_store_save, so that a
    // test can plant a damaged file.
    void write(const std::string& text) {
        ASSERT_EQ(g_mkdir_with_parents((directory_ + "/state").c_str(), 0755), 0);
        ASSERT_TRUE(g_file_set_contents(file_.c_str(), text.c_str(), -1, nullptr));
    }
    // Lists what is in the state directory. A directory that cannot be opened gives an empty list,
    // and the names are copied because GLib owns the string it returns.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        g_autoptr(GDir) dir = g_dir_open((directory_ + "/state").c_str(), 0, nullptr);
        for (const char* name; dir && (name = g_dir_read_name(dir));) out.push_back(name);
        return out;
    }
    std::string directory_, file_;
};

TEST_F(KeptStore, MissingFileIsAnEmptySet) {
    // Starts with one entry, so the check below shows that loading clears what the caller had.
    std::vector<keep_request> kept = {keep_request{}};
    std::string error;
    EXPECT_TRUE(kept_store_load(file_, &kept, &error));
    EXPECT_TRUE(kept.empty());
}

TEST_F(KeptStore, SavedSetReadsBackAndLeavesNoTemporaryFile) {
    std::vector<keep_request> kept(2);
    kept[0].address = "AA:BB:CC:DD:EE:01";
    kept[0].notify = {"00002a37-0000-1000-8000-00805f9b34fb"};
    kept[1].address = "AA:BB:CC:DD:EE:02";
    kept[1].scan = true;
    std::string error;
    ASSERT_TRUE(kept_store_save(file_, kept, &error)) << error;
    // The second save has less to write than the first. Reading back an empty notify list shows
    // that nothing of the first file remained.
    kept[0].notify.clear();
    ASSERT_TRUE(kept_store_save(file_, kept, &error)) << error;  // replaces the first file
    std::vector<keep_request> read;
    ASSERT_TRUE(kept_store_load(file_, &read, &error)) << error;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].address, "AA:BB:CC:DD:EE:01");
    EXPECT_TRUE(read[0].notify.empty());
    EXPECT_EQ(read[1].address, "AA:BB:CC:DD:EE:02");
    EXPECT_TRUE(read[1].scan);
    // A temporary file left behind by either save would appear here as a second name.
    EXPECT_EQ(names(), std::vector<std::string>{"kept.json"});
}

TEST_F(KeptStore, UnwritableDirectoryIsAnError) {
    // Makes kept.json a regular file, so no path can lie below it. Unlike missing permissions,
    // this also stops a test that runs as root.
    write("");
    std::string error;
    // A file where the directory should be.
    EXPECT_FALSE(kept_store_save(file_ + "/below", {}, &error));
    EXPECT_FALSE(error.empty());
}

// A file's content, and a piece of the message that must come back.
struct DamagedCase {
    const char* text;
    const char* error;
};

// Takes the directory handling from KeptStore and adds just the parameter interface, since
// TestWithParam would bring in a second test base class.
class Damaged : public KeptStore, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(Damaged, RefusedWhole) {
    write(GetParam().text);
    std::vector<keep_request> kept;
    std::string error;
    EXPECT_FALSE(kept_store_load(file_, &kept, &error));
    // Holds even where the first device was valid: no partial set is handed out.
    EXPECT_TRUE(kept.empty());
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// Devices are counted from zero in the messages, so the 7 in second place is device 1. A number is
// not accepted for scan, and an unknown member refuses the file instead of being ignored. In the
// last row the two addresses differ in case alone and count as the same device.
INSTANTIATE_TEST_SUITE_P(
    Files, Damaged,
    ::testing::Values(
        DamagedCase{"", ""},
        DamagedCase{"{\"version\": 1, \"devices\": [", ""},
        DamagedCase{"[]", "not a JSON object"},
        DamagedCase{"{\"version\": 2, \"devices\": []}", "not version 1"},
        DamagedCase{"{\"version\": 1}", "no devices list"},
        DamagedCase{"{\"version\": 1, \"devices\": [{\"address\": \"AA:BB:CC:DD:EE:01\"}, 7]}", "device 1: not an object"},
        DamagedCase{"{\"version\": 1, \"devices\": [{\"address\": \"AA:BB\"}]}", "device 0: no valid address"},
        DamagedCase{"{\"version\": 1, \"devices\": [{\"address\": \"AA:BB:CC:DD:EE:01\", \"scan\": 1}]}", "scan is not"},
        DamagedCase{"{\"version\": 1, \"devices\": [{\"address\": \"AA:BB:CC:DD:EE:01\", \"notify\": [\"x\"]}]}",
                    "not a UUID"},
        DamagedCase{"{\"version\": 1, \"devices\": [{\"address\": \"AA:BB:CC:DD:EE:01\", \"colour\": 1}]}",
                    "unknown member colour"},
        DamagedCase{"{\"version\": 1, \"devices\": [{\"address\": \"AA:BB:CC:DD:EE:01\"}, "
                    "{\"address\": \"aa:bb:cc:dd:ee:01\"}]}",
                    "twice"}));

}  // namespace
