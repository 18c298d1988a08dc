// The one way this project reads JSON that comes from outside: files given on the command line,
// the state directory's files and the bridge's requests. json-glib builds the tree; before it
// runs, the text's tokens are checked against RFC 8259, since json-glib 1.6 takes comments,
// single quotes, hex and other non-JSON numbers, trailing documents and unknown escapes, wraps
// integers out of range, cuts a string at "\u0000" and lets a repeated key replace the first.
// Each of those is refused here with where it is. The nesting depth is bounded before json-glib
// sees the text, as its parser recurses once per level.
//
// Faults share one form for every loader: "FILE: PATH: what is wrong (value "...")", with the
// path and the value escaped as JSON strings are, so no control byte of the input reaches a
// terminal or a log raw.
#pragma once

#include <json-glib/json-glib.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Deeper than any document of this project nests (a GATT file: 6 levels); json-glib's recursion
// over it costs a few kilobytes of stack.
inline constexpr int JSON_DEPTH_MAX = 64;

struct json_fault {
    // A JSON path ("services[0].flags[1]", "pin[\"HC-05*\"]"); empty when the fault is in the
    // text itself, where `line` and `column` say where.
    std::string path;
    std::string reason;
    // The offending value as a JSON string literal, quotes included ("\"wirte\""); empty for none.
    std::string value;
    unsigned line = 0;  // 1-based; 0 when the place is a path, or the whole text
    unsigned column = 0;
};

// Owns the root of a document that was read whole and without fault.
class json_document {
public:
    json_document() = default;
    json_document(const json_document&) = delete;
    json_document& operator=(const json_document&) = delete;
    json_document(json_document&& other) noexcept : root_(other.root_) { other.root_ = nullptr; }
    json_document& operator=(json_document&& other) noexcept;
    ~json_document();
    JsonNode* root() const { return root_; }

private:
    friend bool json_read(std::string_view, json_document*, std::vector<json_fault>*, int);
    JsonNode* root_ = nullptr;
};

// Reads one JSON document. On any fault returns false with every fault found in `faults` (a
// fault of syntax ends the reading: it is the only one) and leaves `document` empty.
bool json_read(std::string_view text, json_document* document, std::vector<json_fault>* faults,
               int depth_max = JSON_DEPTH_MAX);
// The same for a file; one that cannot be read is one fault.
bool json_read_file(const char* file, json_document* document, std::vector<json_fault>* faults,
                    int depth_max = JSON_DEPTH_MAX);

// Paths. A member whose name is a plain word (letters, digits, '_', '-', not first a digit) is
// ".name"; any other name, and every entry of an object keyed by data (addresses, patterns,
// UUIDs), is ["name"] with the name quoted as a JSON string.
std::string json_path_member(const std::string& path, std::string_view name);
std::string json_path_entry(const std::string& path, std::string_view key);
std::string json_path_element(const std::string& path, size_t index);

// TEXT as a JSON string literal: quotes, backslashes and control characters escaped; bytes that
// are not UTF-8 replaced.
std::string json_quote(std::string_view text);
// A scalar node's value as a JSON string literal ("\"yes\"", "\"70000\"", "\"true\""); empty for
// an object or an array.
std::string json_node_quote(JsonNode* node);
// The tree BUILDER holds (its outer object or array ended) as compact JSON text.
std::string json_builder_text(JsonBuilder* builder);
// What a node is, for a reason: "an object", "an array", "null", "a string", "a boolean",
// "a number".
const char* json_node_kind(JsonNode* node);

// "PATH: reason (value "...")", "LINE:COLUMN: reason" or "reason": one fault without its file.
std::string json_fault_text(const json_fault& fault);
// Each fault as "FILE: PATH: reason (value "...")" (or "FILE:LINE:COLUMN: reason"), then
// "FILE: N errors, nothing loaded".
void json_faults_print(const char* file, const std::vector<json_fault>& faults, FILE* out);
