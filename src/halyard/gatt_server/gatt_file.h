// The board's own peripheral as data: a GATT tree and an advertisement read from a JSON file
// (docs/gatt-file.md). Loading checks the whole file and either yields the complete description
// or lists every error with its JSON path; nothing is half-loaded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"

// The longest attribute value, as ATT allows it.
inline constexpr size_t GATT_FILE_VALUE_MAX = 512;

// The longest local name: a legacy advertising packet has 31 bytes, of which one AD structure
// (a length and a type byte) leaves 29 for the name when it holds nothing else.
inline constexpr size_t GATT_LOCAL_NAME_MAX = 29;

using gatt_bytes = std::vector<uint8_t>;

// How long a held read or write waits for a script's answer, and the bounds the file may set:
// below BlueZ's own time-out for an application's answer (25 s), so that the peer gets the
// declared default rather than BlueZ's failure.
inline constexpr int GATT_ASK_TIMEOUT_MS = 5000;
inline constexpr int GATT_ASK_TIMEOUT_MIN_MS = 100;
inline constexpr int GATT_ASK_TIMEOUT_MAX_MS = 20000;

// "read": "ask" / "write": "ask": the access is held and a script answers it (gatt-reply).
// `fallback` applies when nobody watches or no answer comes in time: "accept" (the stored
// value is read, the write is stored) or a refusal word of att_errors.h.
struct gatt_file_ask {
    bool read = false;
    bool write = false;
    int timeout_ms = GATT_ASK_TIMEOUT_MS;
    std::string fallback = "unlikely-error";
};

struct gatt_file_descriptor {
    std::string uuid;  // 128-bit, lower case
    std::vector<std::string> flags;
    gatt_bytes value;
    gatt_file_ask ask;
};

struct gatt_file_characteristic {
    std::string uuid;
    std::vector<std::string> flags;
    gatt_bytes value;
    gatt_file_ask ask;
    // "persist": true: the value survives a restart of the daemon (kept in the state directory
    // with --board-file, docs/board-file.md).
    bool persist = false;
    std::vector<gatt_file_descriptor> descriptors;
};

struct gatt_file_service {
    std::string uuid;
    bool primary = true;
    std::vector<gatt_file_characteristic> characteristics;
};

struct gatt_file_advertisement {
    std::string type = "peripheral";
    std::optional<std::string> local_name;  // none: the adapter's alias, as without a file
    std::vector<std::string> service_uuids;
    std::map<uint16_t, gatt_bytes> manufacturer_data;  // by company identifier
    std::map<std::string, gatt_bytes> service_data;   // by 128-bit service UUID
    std::optional<uint16_t> appearance;
    bool include_tx_power = false;
    std::optional<bool> discoverable;
};

struct gatt_file_tree {
    std::vector<gatt_file_service> services;
    std::optional<gatt_file_advertisement> advertisement;
};

// One refusal: where in the document (a JSON path such as
// "services[0].characteristics[1].flags[0]", or the text's line and column for a fault of
// syntax), why, and the offending value.
using gatt_file_error = json_fault;

// Parses and checks a document. On any error `tree` is left untouched and every error found
// is in `errors`.
bool gatt_file_parse(const std::string& text, gatt_file_tree* tree,
                     std::vector<gatt_file_error>* errors);
// The same for a document already read (a GATT tree inside a larger file).
bool gatt_file_check(JsonNode* root, gatt_file_tree* tree, std::vector<gatt_file_error>* errors);
// The same for a file; an unreadable file or a syntax error is one error with an empty path
// (its line and column, when it has a place).
bool gatt_file_load(const char* file_path, gatt_file_tree* tree,
                    std::vector<gatt_file_error>* errors);

// UUIDs in the file are those of bt_uuid_normalize (common/identifiers.h).

// A value as the file writes it, spelled as on the scripting socket (bt_value_split): hex
// ("0x", "0X" or "hex:" and an even number of digits) gives those bytes, "text:" and any other
// text its UTF-8 bytes. False, with a reason, for bad hex or more than GATT_FILE_VALUE_MAX bytes.
bool gatt_value_parse(const std::string& text, gatt_bytes* bytes, std::string* reason);

// A company identifier as the file writes it: "0x" and hex digits, or decimal; 0 to 0xffff.
bool gatt_company_id_parse(const char* text, uint16_t* id);

// The checked tree in the form "--check-gatt-file" prints it.
void gatt_file_print(const gatt_file_tree& tree, FILE* out);

// The tree that "gatt-service" and "advertise on" use instead of the demonstration service
// and advertisement; null when the daemon was started without a file. Set at start-up, and
// replaced by a reload of the board file under the command turn, with the application
// unregistered; a tree once set is never freed.
const gatt_file_tree* gatt_file_active();
void gatt_file_set_active(gatt_file_tree tree);
