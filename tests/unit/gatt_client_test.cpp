// The value line printed for a remote attribute's bytes, and the GATT client's refusals that
// need no bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gatt.h"
#include "velmar.h"

namespace {

struct ValueCase {
    const char* name;
    std::string bytes;
    std::string line;
};

class ValueLine : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueLine, PrintsHexThenTextRightAligned) {
    const ValueCase& c = GetParam();
    EXPECT_EQ(gatt_value_line(reinterpret_cast<const guint8*>(c.bytes.data()), c.bytes.size()), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ValueLine,
    ::testing::Values(
        ValueCase{"empty", "", std::string(30, ' ') + "\n"},
        ValueCase{"two_letters", "hi", "0x68 0x69 " + std::string(28, ' ') + "hi\n"},
        ValueCase{"trailing_zero", std::string("A\0", 2), "0x41 0x00 " + std::string(29, ' ') + "A\n"},
        ValueCase{"zero_in_middle", std::string("a\0b", 3),
                  "0x61 0x00 0x62 " + std::string(29, ' ') + "a\n"},
        ValueCase{"leading_zero", std::string("\0z", 2), "0x00 0x7a " + std::string(30, ' ') + "\n"},
        ValueCase{"high_bytes_lower_case", "\xff\xab", "0xff 0xab " + std::string(28, ' ') + "\xff\xab\n"},
        ValueCase{"exactly_thirty", std::string(30, 'x'),
                  [] {
                      std::string hex;
                      for (int i = 0; i < 30; ++i) hex += "0x78 ";
                      return hex + std::string(30, 'x') + "\n";
                  }()},
        ValueCase{"longer_text_printed_whole", std::string(33, 'y'),
                  [] {
                      std::string hex;
                      for (int i = 0; i < 33; ++i) hex += "0x79 ";
                      return hex + std::string(33, 'y') + "\n";
                  }()}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// The text ends at the last byte even when no zero byte follows it in memory.
TEST(ValueLine, ReadsNoFurtherThanTheGivenLength) {
    const guint8 bytes[] = {'o', 'k', 'X', 'X'};
    EXPECT_EQ(gatt_value_line(bytes, 2), "0x6f 0x6b " + std::string(28, ' ') + "ok\n");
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
