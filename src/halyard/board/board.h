// The board converged to its file: at start, after BlueZ returns, after an adapter appears,
// after someone else powers the adapter off, after BlueZ drops a registration, and on a reload
// (SIGHUP or "reload"). Each pass compares the declared items with the actual ones, mends what
// differs and gives one "board-applied" event for what it did and one "board-drift" event for
// what still differs and why, each with a log line. "board" lists the items, declared and
// actual. Passes run in a thread of their own under the command turn: registering the GATT
// application and the advertisement waits for the main loop.
#pragma once

#include <gio/gio.h>
#include <string>
#include <vector>

#include "board/board_file.h"

// Start-up, before any thread runs: the board file is the GATT tree and the agent's policy the
// daemon starts with, and its kept devices are kept. Returns false with a line on standard
// error when it declares what another option gives as well (--gatt-file, --agent-file).
bool board_configure(const std::string& path, board_file board, bool gatt_file_given, bool agent_file_given);
// Start-up, before the main loop runs: the triggers (BlueZ's owner, the adapter's signals,
// SIGHUP) and the scripting protocol's "board" and "reload".
void board_subscribe();
// The scripting protocol's "board" and "reload" and the refusal of "forget" (board_subscribe
// calls it; the command table's test too).
void board_register_commands();
// Start-up, once the daemon serves: the first pass.
void board_start(GDBusConnection* conn);
// True when `address` (normal form) is kept because the board file says so; "forget" refuses it.
bool board_keeps(const std::string& address);

// One item, declared and actual; `state` is "ok", "applied" (mended by the last pass) or
// "drift" (differs; `detail` says why it could not be mended).
struct board_item {
    std::string item;  // "adapter.powered", "peripheral.gatt", ...
    std::string declared;
    std::string actual;
    std::string state;
    std::string detail;
};
