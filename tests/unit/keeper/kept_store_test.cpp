// The kept set on disk: written whole and atomically, read back, refused whole when damaged.
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "keeper/kept_store.h"

namespace {

// Exercises the storage of keep requests: a JSON snapshot, a journal with one change per line that
// is applied to a kept_set, and the set itself in memory. Tests on the KeptStore fixture get a
// fresh temporary directory, and write() plants raw text where the loaders will read it. The
// loaders return false and fill in an error when they refuse a file, while a missing file counts
// as an empty one. The journal test puts the parts in their working order: append changes, load
// them over a set, then remove the journal.
class KeptStore : public ::testing::Test {
protected:
    // g_dir_make_tmp creates the directory and fills in the XXXXXX. The "state" level below it is
    // not created, so the store has to cope with its absence when loading and create it when
    // saving.
    void SetUp() override {
        g_autofree gchar* dir = g_dir_make_tmp("kept-store-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        directory_ = dir;
        file_ = directory_ + "/state/kept.json";
    }
    // rm removes a symbolic link itself and does not follow it, so a test may leave one behind.
    // The quotes keep a path with spaces in one piece.
    void TearDown() override {
        g_autofree gchar* command = g_strdup_printf("rm -rf '%s'", directory_.c_str());
        ASSERT_EQ(system(command), 0);
    }
    // With length -1 GLib measures the text up to its first NUL. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    void write(const std::string& text) {
        ASSERT_EQ(g_mkdir_with_parents((directory_ + "/state").c_str(), 0755), 0);
        ASSERT_TRUE(g_file_set_contents(file_.c_str(), text.c_str(), -1, nullptr));
    }
    // Gives an empty list when the directory cannot be opened. g_dir_read_name leaves out "." and
    // ".." but promises no order, so sort the result before comparing several names.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        g_autoptr(GDir) dir = g_dir_open((directory_ + "/state").c_str(), 0, nullptr);
        for (const char* name; dir && (name = g_dir_read_name(dir));) out.push_back(name);
        return out;
    }
    std::string directory_, file_;
};

TEST_F(KeptStore, MissingFileIsAnEmptySet) {
    // Starts with one entry to show that loading clears the vector instead of leaving old content
    // in place.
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
    // The second save differs from the first in this list, so reading it back empty proves that
    // the new content replaced the old.
    kept[0].notify.clear();
    ASSERT_TRUE(kept_store_save(file_, kept, &error)) << error;  // replaces the first file
    std::vector<keep_request> read;
    ASSERT_TRUE(kept_store_load(file_, &read, &error)) << error;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].address, "AA:BB:CC:DD:EE:01");
    EXPECT_TRUE(read[0].notify.empty());
    EXPECT_EQ(read[1].address, "AA:BB:CC:DD:EE:02");
    EXPECT_TRUE(read[1].scan);
    // A temporary file left by either save would appear here as a second name.
    EXPECT_EQ(names(), std::vector<std::string>{"kept.json"});
}

// The path leads through a regular file, which fails for root too; permission bits alone would not
// stop root.
TEST_F(KeptStore, UnwritableDirectoryIsAnError) {
    write("");
    std::string error;
    // A file where the directory should be.
    EXPECT_FALSE(kept_store_save(file_ + "/below", {}, &error));
    EXPECT_FALSE(error.empty());
}

// error is a fragment that the message must contain, not the whole message.
struct DamagedCase {
    const char* text;
    const char* error;
};

// KeptStore already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Damaged : public KeptStore, public ::testing::WithParamInterface<DamagedCase> {};

// The vector must stay empty even when good entries come before the bad one, as in the row whose
// second device is the number 7.
TEST_P(Damaged, RefusedWhole) {
    write(GetParam().text);
    std::vector<keep_request> kept;
    std::string error;
    EXPECT_FALSE(kept_store_load(file_, &kept, &error));
    EXPECT_TRUE(kept.empty());
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// Devices are counted from 0, so the 7 in second place is "device 1". Types are not converted: 1
// is no boolean for scan. Addresses that differ only in case are the same device, hence "twice".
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

namespace {

TEST_F(KeptStore, DeepNestingIsRefusedBeforeTheParserRecurses) {
    // Deep enough to overflow the stack of a recursive parser.
    write("{\"version\": 1, \"devices\": [" + std::string(200000, '[') + std::string(200000, ']') + "]}");
    std::vector<keep_request> kept;
    std::string error;
    EXPECT_FALSE(kept_store_load(file_, &kept, &error));
    // The opening text is 27 characters long and already two levels deep, at "{" and "[". Column
    // 28 opens level 3, column 41 level 16, and column 42 is the first one too deep.
    EXPECT_EQ(error, "1:42: nested deeper than 16 levels");
    // Brackets inside strings are not nesting.
    write("{\"version\": 1, \"devices\": [], \"note\": \"" + std::string(100, '[') + "\\\"[\"}");
    // The escaped quote must not end the string, or the bracket behind it would count. The load
    // also shows that an unknown member beside "devices" is accepted, unlike one inside a device.
    EXPECT_TRUE(kept_store_load(file_, &kept, &error)) << error;
}

TEST_F(KeptStore, PlantedFilesAreRefused) {
    ASSERT_EQ(g_mkdir_with_parents((directory_ + "/state").c_str(), 0755), 0);
    // /dev/zero has no end, so a loader that followed the link would keep reading; the link has to
    // be noticed before the content is read.
    ASSERT_EQ(symlink("/dev/zero", file_.c_str()), 0);
    std::vector<keep_request> kept;
    std::string error;
    EXPECT_FALSE(kept_store_load(file_, &kept, &error));
    EXPECT_EQ(error, "a link");
    kept_set set;
    size_t changes = 0;
    // The journal's loader has to make the same check as the snapshot's.
    EXPECT_FALSE(kept_journal_load(file_, &set, &changes, &error));
    EXPECT_EQ(error, "a link");
    ASSERT_EQ(unlink(file_.c_str()), 0);
    write("{\"version\": 1, \"devices\": []}");
    // Set with chmod because the umask would take write bits away from a mode given at creation.
    // The content is valid, so only the mode can be the reason for the refusal.
    ASSERT_EQ(chmod(file_.c_str(), 0666), 0);
    EXPECT_FALSE(kept_store_load(file_, &kept, &error));
    EXPECT_EQ(error, "writable by group or others");
}

// Leaves the other fields at their defaults.
keep_request device(const char* address, bool scan = false) {
    keep_request request;
    request.address = address;
    request.scan = scan;
    return request;
}

// Putting a known address again changes its request but not its place. Erasing gives up the place,
// so the same address put later goes to the end.
TEST(KeptSet, KeepsTheOrderFirstKeptAndReplacesInPlace) {
    kept_set set;
    set.put(device("AA:BB:CC:DD:EE:01"));
    set.put(device("AA:BB:CC:DD:EE:02"));
    set.put(device("AA:BB:CC:DD:EE:01", true));
    EXPECT_EQ(set.addresses(), (std::vector<std::string>{"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"}));
    ASSERT_NE(set.find("AA:BB:CC:DD:EE:01"), nullptr);
    EXPECT_TRUE(set.find("AA:BB:CC:DD:EE:01")->scan);
    // Taken before the erase, so the checks at the end show whether the two sets share anything.
    kept_set copy = set;
    EXPECT_TRUE(set.erase("AA:BB:CC:DD:EE:01"));
    EXPECT_FALSE(set.erase("AA:BB:CC:DD:EE:01"));
    EXPECT_EQ(set.find("AA:BB:CC:DD:EE:01"), nullptr);
    set.put(device("AA:BB:CC:DD:EE:01"));  // kept again: now the last
    EXPECT_EQ(set.addresses(), (std::vector<std::string>{"AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:01"}));
    EXPECT_EQ(copy.size(), 2u);  // a copy is a set of its own
    EXPECT_NE(copy.find("AA:BB:CC:DD:EE:02"), nullptr);
}

// Nothing creates the state directory beforehand, so the first append has to do it.
TEST_F(KeptStore, JournalChangesApplyOnTheSnapshotAndATornLastLineIsNot) {
    const std::string journal = directory_ + "/state/kept.journal";
    std::string error;
    // The leading flag tells the kinds of change apart: false keeps the device, true forgets it.
    kept_change first{false, device("AA:BB:CC:DD:EE:01")};
    first.request.notify = {"00002a37-0000-1000-8000-00805f9b34fb"};
    ASSERT_TRUE(kept_journal_append(journal, first, &error)) << error;
    ASSERT_TRUE(kept_journal_append(journal, {false, device("AA:BB:CC:DD:EE:02", true)}, &error)) << error;
    ASSERT_TRUE(kept_journal_append(journal, {true, device("AA:BB:CC:DD:EE:01")}, &error)) << error;
    ASSERT_TRUE(kept_journal_append(journal, first, &error)) << error;
    kept_set set;
    set.put(device("AA:BB:CC:DD:EE:03"));
    size_t changes = 0;
    ASSERT_TRUE(kept_journal_load(journal, &set, &changes, &error)) << error;
    // The count is of journal lines, not of devices. From 03 the set becomes 03,01, then 03,01,02,
    // then 03,02, and last 03,02,01: four changes, three devices.
    EXPECT_EQ(changes, 4u);
    EXPECT_EQ(set.addresses(),
              (std::vector<std::string>{"AA:BB:CC:DD:EE:03", "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:01"}));
    EXPECT_EQ(set.find("AA:BB:CC:DD:EE:01")->notify, first.request.notify);
    EXPECT_TRUE(set.find("AA:BB:CC:DD:EE:02")->scan);

    // A crash in the middle of an append: the cut line is no change.
    gchar* text = nullptr;
    ASSERT_TRUE(g_file_get_contents(journal.c_str(), &text, nullptr, nullptr));
    const std::string whole = text;
    g_free(text);
    // The added text has neither its closing quote and brace nor a newline, as after a partial
    // write.
    ASSERT_TRUE(g_file_set_contents(journal.c_str(), (whole + "{\"forget\":\"AA:BB:CC").c_str(), -1, nullptr));
    kept_set again;
    ASSERT_TRUE(kept_journal_load(journal, &again, &changes, &error)) << error;
    // changes still holds 4 from the first load, so a loader that added to it instead of setting
    // it would give 8 here.
    EXPECT_EQ(changes, 4u);
    EXPECT_EQ(again.size(), 2u);

    ASSERT_TRUE(kept_journal_remove(journal, &error)) << error;
    kept_set none;
    // A journal that is gone loads as no changes, the same as a missing snapshot.
    ASSERT_TRUE(kept_journal_load(journal, &none, &changes, &error)) << error;
    EXPECT_EQ(changes, 0u);
    EXPECT_TRUE(none.empty());
}

// These lines end in a newline, so they count as complete and are refused, where a cut last line
// is passed over. A line with both "keep" and "forget" is refused too.
TEST_F(KeptStore, DamagedJournalLinesAreRefused) {
    const std::string journal = directory_ + "/state/kept.journal";
    ASSERT_EQ(g_mkdir_with_parents((directory_ + "/state").c_str(), 0755), 0);
    for (const char* line : {"{\"forget\":\"nope\"}\n", "{\"keep\":{\"address\":\"AA:BB\"}}\n", "[1]\n",
                             "{\"keep\":{\"address\":\"AA:BB:CC:DD:EE:01\"},\"forget\":\"AA:BB:CC:DD:EE:01\"}\n",
                             "{\"remember\":1}\n", "not json\n"}) {
        ASSERT_TRUE(g_file_set_contents(journal.c_str(), line, -1, nullptr));
        kept_set set;
        size_t changes = 0;
        std::string error;
        EXPECT_FALSE(kept_journal_load(journal, &set, &changes, &error)) << line;
        // rfind with position 0 can match only at the start, which makes this a test for a prefix.
        EXPECT_EQ(error.rfind("line 1: ", 0), 0u) << error;
    }
}

}  // namespace
