// Which objects belong to the adapter the daemon drives, and the adapter an object belongs to.
#include <gtest/gtest.h>

#include "bus/adapter_scope.h"
#include "bus/bus_state.h"

namespace {

// Sets the driven adapter and checks which paths adapter_drives accepts and which name
// adapter_name_of finds in a path. The adapter is the process-wide m_adapter: drive swaps in a
// fresh copy and frees the old one, and null stands for no adapter, as g_strdup and g_free both
// accept it.
void drive(const char* adapter) { g_free(m_adapter.exchange(g_strdup(adapter))); }

TEST(AdapterScope, TheAdapterAndWhatIsUnderItsPathAreDriven) {
    drive("/org/bluez/hci1");
    const struct {
        const char* path;
        bool driven;
    } cases[] = {
        {"/org/bluez/hci1", true},
        {"/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01", true},
        {"/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01/service0001/char0002", true},
        {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01", false},
        {"/org/bluez/hci10/dev_AA_BB_CC_DD_EE_01", false},  // begins with the driven path
        {"/org/bluez/hci", false},
        {"/org/bluez", false},
        {"/", false},
        {nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(adapter_drives(c.path), c.driven) << (c.path ? c.path : "(null)");
    // Covers the state with no adapter, and leaves none set for tests that run later in the
    // process.
    drive(nullptr);
    EXPECT_FALSE(adapter_drives("/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01"));
}

TEST(AdapterScope, AnObjectsAdapterIsNamedByItsPath) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/org/bluez/hci1", "hci1"},
        {"/org/bluez/hci12/dev_AA_BB_CC_DD_EE_01", "hci12"},
        {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service0001/char0002/desc0003", "hci0"},
        {"/com/example/radio/dev_00_11_22_33_44_55", "radio"},  // an adapter elsewhere
        {"/", ""},
        {nullptr, ""},
    };
    // The name comes from the path's shape alone, so no adapter needs to be driven here.
    for (const auto& c : cases) EXPECT_EQ(adapter_name_of(c.path), c.name) << (c.path ? c.path : "(null)");
}

}  // namespace
