// The board file (`halyard --board-file PATH`, docs/board-file.md): what the board is, declared
// once: the adapter's settings, the peripheral (a GATT tree and its advertising), the pairing
// agent's policy, the Serial Port server, the devices kept connected and the gateway's scan.
// Pure logic: reading and checking, no bus. A file is taken whole or not at all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_policy.h"
#include "common/json_reader.h"
#include "gatt_server/gatt_file.h"
#include "keeper/keep_policy.h"

// BlueZ takes DiscoverableTimeout and PairableTimeout in seconds; 0 is "no time-out". A day
// is far beyond any board's use and keeps a typo from meaning years.
inline constexpr uint32_t BOARD_TIMEOUT_MAX_S = 86400;
// The Serial Port server listens on this channel only.
inline constexpr int BOARD_SPP_CHANNEL = 1;

struct board_adapter {
    std::optional<std::string> alias;
    std::optional<bool> powered;
    std::optional<bool> discoverable;
    std::optional<uint32_t> discoverable_timeout;
    std::optional<bool> pairable;
    std::optional<uint32_t> pairable_timeout;
    // The Class of Device (24 bits). BlueZ exports it read-only: it is compared, not set.
    std::optional<uint32_t> device_class;
};

struct board_peripheral {
    std::optional<gatt_file_tree> gatt;
    std::string gatt_source;  // the GATT file's path as written, or "inline"
    bool advertising = false;
};

struct board_serial_port {
    bool server = false;
    int channel = BOARD_SPP_CHANNEL;
};

struct board_gateway {
    bool scan = false;
    // The filter as the words of "scan on" (checked with scan_parse_filter).
    std::vector<std::string> filter_words;
};

struct board_file {
    board_adapter adapter;
    std::optional<board_peripheral> peripheral;
    std::optional<agent_policy> agent;
    std::string agent_source;  // the policy file's path as written, or "inline"
    std::optional<board_serial_port> serial_port;
    std::vector<keep_request> kept_devices;  // addresses in normal form, each once
    std::optional<board_gateway> gateway;
};

// Checks a document; paths of GATT and agent files are taken relative to `base_dir` (the board
// file's folder). On any fault returns false with every fault (a JSON path, a reason, the
// value) and leaves `board` untouched.
bool board_file_check(JsonNode* root, const std::string& base_dir, board_file* board,
                      std::vector<json_fault>* faults);
bool board_file_parse(const std::string& text, const std::string& base_dir, board_file* board,
                      std::vector<json_fault>* faults);
// Reads PATH through the strict JSON reader, then checks it.
bool board_file_load(const char* path, board_file* board, std::vector<json_fault>* faults);

// The checked file as "--check-board-file" prints it: one line per declared item.
void board_file_print(const board_file& board, FILE* out);
