// The strict JSON reader on any text: no crash, no leak, no GLib critical; a refusal has faults
// that each say why and where, and no document; an accepted document nests no deeper than the
// bound, holds no repeated key, and its fault texts and quoting of any value are JSON strings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/json_reader.h"

namespace {

void require(bool condition, const char* what) {
    if (condition) return;
    fprintf(stderr, "json_reader_fuzz: %s\n", what);
    abort();
}

// A quoted text must read back, through the same reader, as one string.
void require_quoted(const std::string& literal) {
    json_document document;
    std::vector<json_fault> faults;
    require(json_read(literal, &document, &faults), "a quoted value that is no JSON string");
    require(JSON_NODE_HOLDS_VALUE(document.root()) && json_node_get_value_type(document.root()) == G_TYPE_STRING,
            "a quoted value that is no string");
}

// What a fault shows: a quoted text without a raw control byte (a NUL escape stays as the file
// wrote it, so it need not read back through the strict reader).
void require_shown(const std::string& literal) {
    require(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"', "a value shown unquoted");
    for (unsigned char c : literal) require(c >= 0x20 && c != 0x7f, "a raw control byte in a value shown");
}

int depth_of(JsonNode* node) {
    int deepest = 0;
    if (JSON_NODE_HOLDS_OBJECT(node)) {
        JsonObject* object = json_node_get_object(node);
        g_autoptr(GList) names = json_object_get_members(object);
        for (GList* l = names; l; l = l->next) {
            require_quoted(json_quote(static_cast<const char*>(l->data)));
            deepest = std::max(deepest, depth_of(json_object_get_member(object, static_cast<const char*>(l->data))));
        }
        return deepest + 1;
    }
    if (JSON_NODE_HOLDS_ARRAY(node)) {
        JsonArray* array = json_node_get_array(node);
        for (guint i = 0; i < json_array_get_length(array); ++i)
            deepest = std::max(deepest, depth_of(json_array_get_element(array, i)));
        return deepest + 1;
    }
    if (JSON_NODE_HOLDS_VALUE(node)) require_quoted(json_node_quote(node));
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    json_document document;
    std::vector<json_fault> faults;
    // A small bound as well, so that the depth check is reached by short inputs.
    const int depth_max = size > 0 && data[0] % 2 ? 4 : JSON_DEPTH_MAX;
    if (!json_read(text, &document, &faults, depth_max)) {
        require(!faults.empty(), "refused without a fault");
        require(document.root() == nullptr, "a refused text left a document");
        for (const json_fault& fault : faults) {
            require(!fault.reason.empty(), "a fault without a reason");
            if (!fault.value.empty()) require_shown(fault.value);
            for (unsigned char c : json_fault_text(fault))
                require(c >= 0x20 && c != 0x7f, "a raw control byte in a fault");
        }
        return 0;
    }
    require(faults.empty(), "read with faults");
    require(document.root() != nullptr, "read without a document");
    require(depth_of(document.root()) <= depth_max, "a document deeper than the bound");
    return 0;
}
