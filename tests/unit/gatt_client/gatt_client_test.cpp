// The bytes the GATT client writes, the value line it prints for a descriptor, and its
// refusals that need no bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/registry.h"
#include "common/result_codes.h"
#include "gatt_client/gatt_client.h"

namespace {

// A descriptor's value comes as bare bytes: the text ends at the last byte even when no
// zero byte follows it in memory, and a leading zero byte leaves only blanks.
TEST(DescriptorValueLine, EndsAtTheGivenLengthOrTheFirstZeroByte) {
    const guint8 bytes[] = {'o', 'k', 'X', 'X'};
    EXPECT_EQ(notified_value_line(bytes, 2), "0x6f 0x6b " + std::string(28, ' ') + "ok\n");
    const guint8 leading_zero[] = {0x00, 'z'};
    EXPECT_EQ(notified_value_line(leading_zero, 2), "0x00 0x7a " + std::string(30, ' ') + "\n");
}

TEST(ValueBytes, AreTheTextAndOneZeroByte) {
    const struct {
        const char* text;
        std::vector<guint8> bytes;
    } cases[] = {
        {"A", {0x41, 0x00}},
        {"", {0x00}},
        {"12", {0x31, 0x32, 0x00}},  // not parsed as a number
    };
    for (const auto& c : cases) {
        g_autoptr(GVariant) value = g_variant_ref_sink(gatt_value_bytes(c.text));
        ASSERT_TRUE(g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) << c.text;
        gsize length = 0;
        const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(value, &length, 1));
        EXPECT_EQ(std::vector<guint8>(data, data + length), c.bytes) << '"' << c.text << '"';
    }
}

// Without a value word there is nothing to send, so no connection is needed to refuse it.
TEST(GattWrite, WithoutValueIsRefusedBeforeAnyBusUse) {
    EXPECT_EQ(gatt_write(nullptr, "0000180d-0000-1000-8000-00805f9b34fb", nullptr), VELMAR_BLUETOOTH_PARAM_ERR);
    EXPECT_EQ(gatt_write(nullptr, nullptr, nullptr), VELMAR_BLUETOOTH_PARAM_ERR);
}

}  // namespace
