// The values of characteristics that the board file marks "persist": true, kept in the state
// directory (values.json) so that a restart of the daemon serves them again instead of the
// file's initial ones. Written atomically and durably after each change, from a thread of its
// own; read once at start-up through the state-file checks (a regular file of our user, no
// link, no group or world write, bounded size).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gatt_server/gatt_file.h"

// The longest values file read back: far above what 512-byte values of a board's few
// characteristics take.
inline constexpr size_t BOARD_VALUES_FILE_MAX = 256 * 1024;

using board_value_key = std::pair<std::string, std::string>;  // service UUID, characteristic UUID
using board_value_map = std::map<board_value_key, std::vector<uint8_t>>;

// The keys that `tree` marks persistent.
std::set<board_value_key> board_values_persistent(const gatt_file_tree& tree);

// The file's text and back (pure, for the tests): {"version": 1, "values": {"SERVICE/CHAR": "HEX"}}.
std::string board_values_render(const board_value_map& values);
bool board_values_parse(const std::string& text, board_value_map* values, std::string* error);

// Start-up, before the main loop runs: where the file lives (--state-dir) and what it holds;
// a file refused or damaged is left aside with one line, and nothing is restored from it. Also
// subscribes to the GATT server's stored values.
void board_values_open(const std::string& state_dir);
// Which characteristics persist from now on (the tree in force; none without one).
void board_values_track(const std::set<board_value_key>& keys);
// The persisted values of the tracked characteristics.
board_value_map board_values_saved();
// Blocks until every change handed over so far is on disk (tests, shutdown).
void board_values_flush();
