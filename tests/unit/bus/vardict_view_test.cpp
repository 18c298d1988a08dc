// Several entries of an a{sv} read in one pass read as the one-key helpers (g_variant_lookup)
// read them, for dictionaries as they come from the bus (not trusted) and odd ones.
#include <gtest/gtest.h>

#include <string>

#include "bus/bus.h"

namespace {

// `text` parsed, then rebuilt from its bytes as an untrusted value, as GDBus hands a message over.
GVariant* from_bus(const char* text) {
    g_autoptr(GVariant) parsed = g_variant_ref_sink(g_variant_parse(nullptr, text, nullptr, nullptr, nullptr));
    g_autoptr(GBytes) bytes = g_variant_get_data_as_bytes(parsed);
    return g_variant_ref_sink(g_variant_new_from_bytes(g_variant_get_type(parsed), bytes, FALSE));
}

struct expected {
    const char* address;  // null: reads as absent
    const char* alias;
    bool paired;
    bool connected;
};

TEST(VardictView, ReadsEachKeyAsTheOneKeyLookupDoes) {
    const std::pair<const char*, expected> cases[] = {
        {"{'Address': <'AA:BB'>, 'Alias': <'kitchen'>, 'Paired': <true>, 'Connected': <true>}",
         {"AA:BB", "kitchen", true, true}},
        {"{'Connected': <true>, 'RSSI': <int16 -60>, 'Address': <'AA:BB'>}", {"AA:BB", nullptr, false, true}},
        {"@a{sv} {}", {nullptr, nullptr, false, false}},
        // Another type reads as absent.
        {"{'Address': <uint32 7>, 'Paired': <'yes'>, 'Connected': <byte 1>}", {nullptr, nullptr, false, false}},
        // The first entry of a name counts, even when of another type.
        {"{'Paired': <true>, 'Paired': <false>, 'Alias': <1>, 'Alias': <'late'>}", {nullptr, nullptr, true, false}},
        {"{'Address': <''>, 'Alias': <<'boxed twice'>>}", {"", nullptr, false, false}},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        g_autoptr(GVariant) dict = from_bus(text);
        const vardict_view view(dict, {"Address", "Alias", "Paired", "Connected"});
        EXPECT_STREQ(view.string(0), want.address);
        EXPECT_STREQ(view.string(1), want.alias);
        EXPECT_EQ(view.boolean(2), want.paired);
        EXPECT_EQ(view.boolean(3), want.connected);
        g_autofree gchar* address = vardict_dup_string(dict, "Address");
        g_autofree gchar* alias = vardict_dup_string(dict, "Alias");
        EXPECT_STREQ(view.string(0), address);
        EXPECT_STREQ(view.string(1), alias);
        EXPECT_EQ(view.boolean(2), vardict_bool(dict, "Paired"));
        EXPECT_EQ(view.boolean(3), vardict_bool(dict, "Connected"));
    }
}

TEST(VardictView, TellsAbsentFromFalseAndHasNothingWithoutADictionary) {
    g_autoptr(GVariant) dict = from_bus("{'Connected': <false>}");
    const vardict_view view(dict, {"Connected", "ServicesResolved"});
    bool value = true;
    EXPECT_TRUE(view.boolean(0, &value));
    EXPECT_FALSE(value);
    EXPECT_FALSE(view.boolean(1, &value));
    EXPECT_EQ(view.value(1), nullptr);

    g_autoptr(GVariant) strings = from_bus("['Connected']");
    for (GVariant* none : {static_cast<GVariant*>(nullptr), static_cast<GVariant*>(strings)}) {
        const vardict_view empty(none, {"Connected"});
        EXPECT_EQ(empty.value(0), nullptr);
        EXPECT_FALSE(empty.boolean(0));
        EXPECT_EQ(empty.string(0), nullptr);
    }
}

}  // namespace
