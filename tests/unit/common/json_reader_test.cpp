// The strict reader: what json-glib alone would take and must not, each refused with its place.
#include <gtest/gtest.h>

#include "common/json_reader.h"

namespace {

std::vector<std::string> fault_texts(const std::string& text, int depth_max = JSON_DEPTH_MAX) {
    json_document document;
    std::vector<json_fault> faults;
    const bool read = json_read(text, &document, &faults, depth_max);
    EXPECT_EQ(read, faults.empty()) << text;
    EXPECT_EQ(read, document.root() != nullptr) << text;
    std::vector<std::string> texts;
    for (const json_fault& fault : faults) texts.push_back(json_fault_text(fault));
    return texts;
}

struct refused_case {
    const char* text;
    std::vector<std::string> faults;
};

class Refused : public ::testing::TestWithParam<refused_case> {};

TEST_P(Refused, WithItsPlace) {
    EXPECT_EQ(fault_texts(GetParam().text), GetParam().faults) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        // json-glib keeps the last of a repeated key: the request below would run "show".
        refused_case{R"({"cmd":"power","args":["off"],"cmd":"show"})", {"cmd: a key given twice in one object"}},
        refused_case{R"({"a":{"b":1,"b":2}})", {"a.b: a key given twice in one object"}},
        refused_case{R"([{"x":1},{"y":[{"k":1,"k":1}]}])", {"[1].y[0].k: a key given twice in one object"}},
        // Out of range wraps in json-glib: -18446744073709551586 reads as 30.
        refused_case{R"({"ask_timeout": -18446744073709551586})",
                     {"ask_timeout: a whole number out of range (-9223372036854775808 to 9223372036854775807) "
                      "(value \"-18446744073709551586\")"}},
        refused_case{R"({"id": 9223372036854775808})",
                     {"id: a whole number out of range (-9223372036854775808 to 9223372036854775807) "
                      "(value \"9223372036854775808\")"}},
        refused_case{R"({"a": [1, 1e999]})", {"a[1]: a number out of range (value \"1e999\")"}},
        // "\u0000" cuts the string in json-glib: a PIN "12\u000034" would be "12".
        refused_case{R"({"pin": {"HC-05*": "12\u000034"}})",
                     {"pin[\"HC-05*\"]: a NUL character (\\u0000) in a string (value \"12\\u000034\")"}},
        refused_case{R"({"a\u0000b": 1})", {"a: a NUL character (\\u0000) in a string (value \"a\\u0000b\")"}},
        refused_case{"[\"\x7f\\u0000\"]", {"[0]: a NUL character (\\u0000) in a string (value \"\\177\\u0000\")"}},
        // Faults of syntax: the text's line and column.
        refused_case{"{\"a\": 1}\n{\"b\": 2}", {"2:1: more text after the end of the document"}},
        refused_case{"{\"a\": 1} 2", {"1:10: more text after the end of the document"}},
        refused_case{"{\"a\": 1} /* note */", {"1:10: a comment: JSON has none"}},
        refused_case{"{\"a\": 1 // note\n}", {"1:9: a comment: JSON has none"}},
        refused_case{"{'a': 1}", {"1:2: a single-quoted string: JSON strings take double quotes"}},
        refused_case{"{\"a\": 0x10}", {"1:7: not a JSON number (value \"0x10\")"}},
        refused_case{"{\"a\": 01}", {"1:7: not a JSON number (value \"01\")"}},
        refused_case{"{\"a\": 1.}", {"1:7: not a JSON number (value \"1.\")"}},
        refused_case{"{\"a\": .5}", {"1:7: unexpected character (value \".\")"}},
        refused_case{"\xef\xbb\xbf{}", {"1:1: unexpected character (value \"\xef\xbb\xbf\")"}},
        refused_case{"{\"a\": NaN}", {"1:7: not a JSON value (value \"NaN\")"}},
        refused_case{"var a = {}", {"1:1: not a JSON value (value \"var\")"}},
        refused_case{"[\"a\\x41\"]", {"1:4: an escape JSON does not have (\\\", \\\\, \\/, \\b, \\f, \\n, \\r, \\t, \\uXXXX)"}},
        refused_case{"[\"\\u12\"]", {"1:3: a \\u escape needs four hex digits"}},
        refused_case{"[\"a\tb\"]", {"1:4: a control character in a string: write it as an escape (\\n, \\t, \\u001b)"}},
        refused_case{"[\"abc", {"1:2: a string without its closing quote"}},
        refused_case{"[\"\xff\"]", {"1:3: not UTF-8"}},
        // json-glib's own refusals keep its line and column.
        refused_case{"{\"a\": 1,}", {"1:8: Parse error: unexpected character `,', expected character `]'"}},
        // json-glib quotes the token it did not expect: its control bytes are escaped.
        refused_case{"{\"\\u001b[2J\" 1}", {"1:12: Parse error: unexpected string constant \"\\033[2J\", expected character `:'"}},
        refused_case{"{\"\x7f\u00e9\"}", {"1:6: Parse error: unexpected string constant \"\\177\u00e9\", expected character `:'"}},
        refused_case{"", {"the document is empty"}},
        refused_case{"  \n ", {"the document is empty"}}));

TEST(JsonReader, StrictJsonIsReadWhole) {
    const std::string text = R"({"s": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "n": [-9223372036854775808, 9223372036854775807,
        0, -0, 1.5e3, 2E-2, 1e-999], "t": true, "f": false, "z": null, "o": {}, "e": []})";
    json_document document;
    std::vector<json_fault> faults;
    ASSERT_TRUE(json_read(text, &document, &faults)) << json_fault_text(faults.at(0));
    JsonObject* object = json_node_get_object(document.root());
    EXPECT_STREQ(json_object_get_string_member(object, "s"), "a\"\\/\b\f\n\r\t\u00e9\U0001F600");
    JsonArray* numbers = json_object_get_array_member(object, "n");
    EXPECT_EQ(json_array_get_int_element(numbers, 0), G_MININT64);
    EXPECT_EQ(json_array_get_int_element(numbers, 1), G_MAXINT64);
    EXPECT_EQ(json_array_get_double_element(numbers, 4), 1500.0);
}

TEST(JsonReader, DepthIsBoundedBeforeJsonGlibRecurses) {
    // 100 000 levels crash json-glib's recursive parser; the bound refuses them first.
    EXPECT_EQ(fault_texts(std::string(100000, '[') + std::string(100000, ']')),
              std::vector<std::string>{"1:65: nested deeper than 64 levels"});
    EXPECT_EQ(fault_texts("{\"a\":" + std::string(100000, '{')),
              std::vector<std::string>{"1:69: nested deeper than 64 levels"});
    // Brackets inside strings are no nesting.
    EXPECT_EQ(fault_texts("[\"" + std::string(1000, '[') + "\"]"), std::vector<std::string>{});
    EXPECT_EQ(fault_texts(std::string(3, '[') + std::string(3, ']'), 3), std::vector<std::string>{});
    EXPECT_EQ(fault_texts(std::string(4, '[') + std::string(4, ']'), 3),
              std::vector<std::string>{"1:4: nested deeper than 3 levels"});
}

TEST(JsonReader, EveryValueFaultIsListed) {
    EXPECT_EQ(fault_texts(R"({"a": 99999999999999999999, "b": ["x\u0000"], "c": 1e400})"),
              (std::vector<std::string>{
                  "a: a whole number out of range (-9223372036854775808 to 9223372036854775807) "
                  "(value \"99999999999999999999\")",
                  "b[0]: a NUL character (\\u0000) in a string (value \"x\\u0000\")",
                  "c: a number out of range (value \"1e400\")"}));
}

TEST(JsonReader, ManyFaultsAreListedUpToABound) {
    // Listing each of 10 000 faults cost seconds of a bridge's worker: 64 of a kind are named.
    std::string numbers, keys;
    for (int i = 0; i < 10000; ++i) numbers += (i ? "," : "") + std::string("1e999");
    for (int i = 0; i < 100; ++i) keys += "\"k" + std::to_string(i) + "\":0,\"k" + std::to_string(i) + "\":1,\"k" + std::to_string(i) + "\":2,";
    const std::vector<std::string> faults = fault_texts("{" + keys + "\"n\":[" + numbers + "]}");
    ASSERT_EQ(faults.size(), 64u + 1u + 64u + 1u);
    EXPECT_EQ(faults[0].substr(faults[0].find(": ")), ": a number out of range (value \"1e999\")");
    EXPECT_EQ(faults[64], "k0: a key given twice in one object");  // once, though it came three times
    EXPECT_EQ(faults[127], "k63: a key given twice in one object");
    EXPECT_EQ(faults[128], "and 36 more keys given twice, not listed");
    EXPECT_EQ(faults[129], "and 9936 more values out of range or with a NUL character, not listed");
    const std::vector<std::string> named = fault_texts("[" + numbers + "]");
    ASSERT_EQ(named.size(), 65u);
    EXPECT_EQ(named[63], "[63]: a number out of range (value \"1e999\")");
}

TEST(JsonReader, ARawNulByteIsRefused) {
    EXPECT_EQ(fault_texts(std::string("{\"a\": \"b\0\"}", 11)), std::vector<std::string>{"1:9: a NUL byte"});
}

TEST(JsonReader, ControlBytesOfKeysAndValuesAreEscaped) {
    // A key that would set a terminal's colour: its path is a quoted string.
    EXPECT_EQ(fault_texts("{\"\\u001b[31m\": 1, \"\\u001b[31m\": 2}"),
              std::vector<std::string>{"[\"\\u001b[31m\"]: a key given twice in one object"});
    EXPECT_EQ(json_path_member("pin", "HC-05*"), "pin[\"HC-05*\"]");
    EXPECT_EQ(json_path_member("advertisement", "local-name"), "advertisement.local-name");
    EXPECT_EQ(json_path_member("", "services"), "services");
    EXPECT_EQ(json_path_entry("m", "acme"), "m[\"acme\"]");
    EXPECT_EQ(json_quote("a\x1b\"\\\x7f\n"), "\"a\\u001b\\\"\\\\\\u007f\\n\"");
    EXPECT_EQ(json_quote("\xff"), "\"\xef\xbf\xbd\"");  // not UTF-8: the replacement character
    // Every control character comes out escaped (json-glib itself leaves 0x1f raw).
    for (char c = 1; c < 0x20; ++c)
        for (char q : json_quote(std::string(1, c))) EXPECT_GE(static_cast<unsigned char>(q), 0x20) << int(c);
}

TEST(JsonReader, AFaultQuotingTheInputIsValidUtf8) {
    // json-glib quotes a bad string's start and may cut a character of it short (found by the
    // bridge's fuzzer: the refusal it published was not JSON).
    const std::string text = "{\"id\": 1, \"cmd\": \"wtra wd:::::::::::::::mm\\ueeEam\\ueeEam\": [\"'a b\", \"cpower=cE\\ueeEam\\ueeEamm\\ueeEam\\ueeEamd\"]}";
    const std::vector<std::string> faults = fault_texts(text);
    ASSERT_FALSE(faults.empty());
    for (const std::string& fault : faults) EXPECT_TRUE(g_utf8_validate(fault.data(), fault.size(), nullptr)) << fault;
}

TEST(JsonReader, PrintsTheOneFormOfEveryLoader) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    json_faults_print("f.json", {{"a.b", "unknown flag", json_quote("wirte"), 0, 0}, {"", "bad", "", 2, 3}}, out);
    fclose(out);
    EXPECT_STREQ(text, "f.json: a.b: unknown flag (value \"wirte\")\nf.json:2:3: bad\nf.json: 2 errors, nothing loaded\n");
    free(text);
}

}  // namespace
