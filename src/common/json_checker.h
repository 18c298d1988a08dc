// The checks every loader makes on the nodes of a document it has read (common/json_reader):
// an object with only the keys it knows, an array, a string, a boolean. A check that fails adds
// one fault with the node's JSON path and its value, and the loader goes on, so that one run
// lists every fault of a file.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "common/json_reader.h"

class json_checker {
public:
    std::vector<json_fault> faults;

    // `value`: the offending value as json_quote gives it, or empty.
    void fail(const std::string& path, const std::string& reason, const std::string& value = {});
    void fail(const std::string& path, const std::string& reason, JsonNode* value);

    // The object at `path`, with every key outside `known` refused; null if it is no object.
    JsonObject* object(JsonNode* node, const std::string& path, std::initializer_list<const char*> known);
    JsonArray* array(JsonNode* node, const std::string& path);
    bool string(JsonNode* node, const std::string& path, std::string* out);
    bool boolean(JsonNode* node, const std::string& path, bool* out);
};
