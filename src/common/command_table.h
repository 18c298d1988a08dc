// The command table: one row per command of the daemon, on either socket. What clients need
// (the word, the arguments and their kinds, the device option, the turn, the default time-out,
// the help texts) is here, shared by the daemon, skiff and the MQTT bridge; the daemon binds the
// handlers to the words (core/command_service.cpp for the command socket, api/api_commands.cpp
// for the scripting protocol). docs/architecture.md shows how a command is added.
#pragma once

#include <cstddef>
#include <string>

// What an argument word is: the scripting protocol checks and spells identifiers by it before
// the command runs.
enum class arg_kind {
    on_off,          // "on" or "off" (the command judges the word)
    listed_address,  // a device address that BlueZ lists (status 68 when it does not)
    address,         // a well-formed device address, listed or not
    own_address,     // an address the command checks itself
    remote_uuid,     // a remote attribute's UUID, in any of its spellings
    local_uuid,      // an attribute of the daemon's own GATT service
    value,           // an attribute value: text, text:TEXT, 0xHEX or hex:HEX
    code,            // a PIN or passkey
    path,            // a file
    word,            // any other word, which the command judges
};

struct command_arg {
    const char* name;  // as the synopsis shows it; null after the last
    arg_kind kind;
    bool optional;
};

// Which turn a command waits for before its body runs (the daemon's turn table, core/turn_table):
// the whole turn (it runs beside no other command: the command socket's own, and the bodies that
// share state of the whole daemon), its device's turn (a command on another device runs beside
// it; without a device named it takes the whole turn), the adapter's turn (adapter-wide settings,
// scanning, the local GATT service and advertising), or both its device's and the adapter's (a
// pair makes the adapter pairable for its time, and the agent follows one pairing). A command
// that answers from the daemon's copy of BlueZ's objects takes none: it never waits for a
// command; nor do the streams and the answers to the agent and the GATT service's requests.
enum class command_turn_use {
    takes_turn,  // the whole turn
    device_turn,
    adapter_turn,
    device_and_adapter_turn,
    reads_copy,
    no_turn,
};

inline constexpr size_t COMMAND_ARGS_FIXED = 3;
// Words a command with further options (`rest`) takes at most in all.
inline constexpr size_t COMMAND_ARGS_MAX = 32;
inline constexpr int COMMAND_DEFAULT_TIMEOUT_S = 30;
// A pairing may wait for someone to answer the agent twice (ask_timeout 55 s by default) and
// BlueZ's own 30 s: the turn's default and that much more, so that nothing cuts it short.
inline constexpr int PAIR_DEFAULT_TIMEOUT_S = COMMAND_DEFAULT_TIMEOUT_S + 2 * 55 + 30;

struct command_row {
    const char* word;
    command_arg args[COMMAND_ARGS_FIXED];
    const char* rest;  // further words, as the synopsis shows them; null: none
    bool takes_device;
    command_turn_use turn;
    int timeout_s;  // the request's default time-out
    // The command socket: the row's place in its table (-1: the scripting protocol only), the
    // help text that its usage prints and how many argument words its handler reads.
    int socket_index;
    const char* socket_help;
    int socket_args;
    // skiff: the row's place in the list that skiff prints without arguments (-1: only in
    // --help) and the help text it prints.
    int skiff_index;
    const char* help;
};

extern const command_row COMMANDS[];
extern const size_t COMMAND_COUNT;
inline constexpr int COMMAND_SOCKET_ROWS = 25;

// The row of `word`, or null.
const command_row* command_find(const char* word);
const command_row* command_find(const std::string& word);
// The row at `index` of the command socket's table, or of skiff's list; null past the end.
const command_row* command_socket_row(int index);
const command_row* command_skiff_row(int index);

size_t command_min_args(const command_row& row);
size_t command_max_args(const command_row& row);
// "pair ADDRESS [CODE]": the word and its arguments.
std::string command_synopsis(const command_row& row);
// Empty when `count` argument words fit the row; else why not, with the synopsis.
std::string command_arguments_refusal(const command_row& row, size_t count);
// A request's default time-out: the row's, or the turn's default for a word not in the table.
int command_default_timeout(const std::string& word);

// How skiff without options sends `words` (the command word first): to the command socket as
// the words are (a word of its table whose handler takes them, or a word no table has), or on
// the scripting protocol (a command or an argument that only it knows).
bool command_goes_to_scripting(int count, const char* const* words);
