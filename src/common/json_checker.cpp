/*
 * Checks JSON nodes against the type a caller expects and gathers what is wrong, so that one pass
 * can report several faults. Each check either hands back the content or records a fault with its
 * path and returns null or false. The caller walks the document itself, descending into the
 * objects and arrays it gets.
 */
#include "common/json_checker.h"

#include <algorithm>

void json_checker::fail(const std::string& path, const std::string& reason, const std::string& value) {
    faults.push_back({path, reason, value, 0, 0});
}

void json_checker::fail(const std::string& path, const std::string& reason, JsonNode* value) {
    fail(path, reason, json_node_quote(value));
}

// Unknown keys are recorded but the object is still returned, so its known members can be checked
// too. A missing key is not reported.
JsonObject* json_checker::object(JsonNode* node, const std::string& path, std::initializer_list<const char*> known) {
    if (!JSON_NODE_HOLDS_OBJECT(node)) {
        fail(path, std::string("must be an object, not ") + json_node_kind(node), node);
        return nullptr;
    }
    JsonObject* obj = json_node_get_object(node);
    // Frees the list alone; the names belong to the object.
    g_autoptr(GList) names = json_object_get_members(obj);
    for (GList* l = names; l; l = l->next) {
        const auto* name = static_cast<const char*>(l->data);
        if (std::none_of(known.begin(), known.end(), [name](const char* k) { return g_strcmp0(k, name) == 0; }))
            fail(json_path_member(path, name), "unknown key");
    }
    return obj;
}

JsonArray* json_checker::array(JsonNode* node, const std::string& path) {
    if (JSON_NODE_HOLDS_ARRAY(node)) return json_node_get_array(node);
    fail(path, std::string("must be an array, not ") + json_node_kind(node), node);
    return nullptr;
}

bool json_checker::string(JsonNode* node, const std::string& path, std::string* out) {
    // Numbers and booleans are value nodes too, hence the second test. On a mismatch *out keeps
    // its content.
    if (JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_STRING) {
        *out = json_node_get_string(node);
        return true;
    }
    fail(path, std::string("must be a string, not ") + json_node_kind(node), node);
    return false;
}

bool json_checker::boolean(JsonNode* node, const std::string& path, bool* out) {
    if (JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_BOOLEAN) {
        *out = json_node_get_boolean(node);
        return true;
    }
    fail(path, std::string("must be true or false, not ") + json_node_kind(node), node);
    return false;
}
