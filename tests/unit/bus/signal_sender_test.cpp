// The signal handlers take "org.bluez" signals only from its current owner and NameOwnerChanged
// only from the bus, whatever the bus library delivers to them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "bus/bus.h"
#include "bus/bus_state.h"
#include "bus/registry.h"

namespace {

// Standard output of the calls made while it lives.
class stdout_capture {
public:
    stdout_capture() {
        // Text already buffered must leave for the real output first, or it would end up in the
        // temporary file.
        fflush(stdout);
        saved_ = dup(1);
        file_ = tmpfile();
        dup2(fileno(file_), 1);
    }
    // After text() the restore here does nothing; without that call it is what puts descriptor 1
    // back.
    ~stdout_capture() {
        restore();
        fclose(file_);
    }
    // Ends the capture: whatever is printed after this call goes to the real output again.
    std::string text() {
        restore();
        std::string result;
        // The descriptors made by dup2 share one file offset, which the captured writes have left
        // at their end.
        rewind(file_);
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, file_)) > 0) result.append(buffer, got);
        return result;
    }

private:
    void restore() {
        // A negative saved_ means descriptor 1 is already back, so text() and the destructor can
        // both call this.
        if (saved_ < 0) return;
        // Must come before dup2: output still in the stdio buffer belongs to the temporary file.
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    FILE* file_ = nullptr;
};

// Calls the handler directly, with no connection, so a test can pass any sender, null included.
void owner_changed(const char* sender, const char* old_owner, const char* new_owner) {
    g_autoptr(GVariant) parameters = g_variant_ref_sink(g_variant_new("(sss)", "org.bluez", old_owner, new_owner));
    bluez_name_owner_changed(nullptr, sender, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                             parameters, nullptr);
}

class SignalSenders : public ::testing::Test {
protected:
    void SetUp() override { owner_changed("org.freedesktop.DBus", "", ":1.7"); }
    // The owner outlives a single test, so an empty new owner clears it for the next one.
    void TearDown() override { owner_changed("org.freedesktop.DBus", bluez_owner().c_str(), ""); }
};

TEST_F(SignalSenders, NameOwnerChangedOnlyFromTheBus) {
    ASSERT_EQ(bluez_owner(), ":1.7");
    const struct {
        const char* sender;
        bool taken;
    } cases[] = {{":1.9", false}, {":1.7", false}, {"org.bluez", false}, {nullptr, false},
                 {"org.freedesktop.DBus", true}};
    for (const auto& c : cases) {
        // The accepted case leaves ":1.66" behind, so each round starts again from ":1.7", before
        // the capture so that nothing printed here is counted.
        owner_changed("org.freedesktop.DBus", bluez_owner().c_str(), ":1.7");
        stdout_capture capture;
        owner_changed(c.sender, ":1.7", ":1.66");
        // Read before the checks, so that their failure messages reach the real output.
        const std::string out = capture.text();
        EXPECT_EQ(bluez_owner(), c.taken ? ":1.66" : ":1.7") << (c.sender ? c.sender : "(null)");
        EXPECT_EQ(out.empty(), c.taken) << out;
        if (!c.taken) {
            EXPECT_EQ(out.rfind("ignored NameOwnerChanged from ", 0), 0u) << out;
        }
    }
}

TEST_F(SignalSenders, PropertiesChangedOnlyFromTheOwnerOfBluez) {
    // The empty array needs its "@as" type, since no element tells it.
    g_autoptr(GVariant) parameters = g_variant_ref_sink(g_variant_new_parsed(
        "('org.bluez.Adapter1', {'Discoverable': <true>}, @as [])"));
    // exchange hands back the previous string, which is freed here; m_adapter then holds the new
    // copy until the last line of the test swaps in null.
    g_free(m_adapter.exchange(g_strdup("/org/bluez/hci0")));
    const struct {
        const char* sender;
        const char* path;
        const char* printed;
    } cases[] = {
        {":1.7", "/org/bluez/hci0", "changed property: Discoverable, on\n"},
        {":1.8", "/org/bluez/hci0", "ignored PropertiesChanged from :1.8: not the owner of org.bluez\n"},
        {"org.bluez", "/org/bluez/hci0", "ignored PropertiesChanged from org.bluez: not the owner of org.bluez\n"},
        {nullptr, "/org/bluez/hci0", "ignored PropertiesChanged from (unknown): not the owner of org.bluez\n"},
        // Another adapter than the one driven is left alone.
        {":1.7", "/org/bluez/hci1", ""},
        {":1.7", "/org/bluez/hci00", ""},
    };
    for (const auto& c : cases) {
        stdout_capture capture;
        adapter_property_changed(nullptr, c.sender, c.path, "org.freedesktop.DBus.Properties",
                                 "PropertiesChanged", parameters, nullptr);
        EXPECT_EQ(capture.text(), c.printed) << c.path;
    }
    g_free(m_adapter.exchange(nullptr));
}

}  // namespace
