/*
 * Holds the daemon's commands as one constant table and answers lookups on it: by word, or by a
 * row's place in the command socket's or skiff's list. The other functions work from a row they
 * are given or look one up first: they count its arguments, build its synopsis, refuse a wrong
 * count, give its time-out and choose the socket skiff sends on. Nothing here changes after start,
 * and a returned row pointer points into the table, so it stays valid while the process runs and
 * nobody frees it.
 */
#include "common/command_table.h"

#include <cstring>

namespace {

using enum arg_kind;
using enum command_turn_use;
// Short name for the 30 s default, to keep the rows readable. Only "pair" has a time of its own:
// 30 + 2 * 55 + 30 = 170 s.
constexpr int T = COMMAND_DEFAULT_TIMEOUT_S;

}  // namespace

// In the command socket's order; the commands that only the scripting protocol knows follow.
const command_row COMMANDS[] = {
    {"power", {{"on|off", on_off, false}}, nullptr, false, adapter_turn, T,
     0, "control bt power on/off", 1, 0, "control bt power on/off"},
    {"discoverable", {{"on|off", on_off, false}}, nullptr, false, adapter_turn, T,
     1, "discoverable on/off ", 1, 1, "control bt discoverable on/off"},
    {"pairable", {{"on|off", on_off, false}}, nullptr, false, adapter_turn, T,
     2, "control bt power on/off", 1, 2, "control bt pairable on/off"},
    {"scan", {{"on|off", on_off, false}}, "[FILTER...]", false, adapter_turn, T,
     3, "bt scan device on/off", 1, 3, "control bt start/stop discovery"},
    {"pair", {{"ADDRESS", listed_address, false}, {"CODE", code, true}}, nullptr, false, device_and_adapter_turn,
     PAIR_DEFAULT_TIMEOUT_S, 4, "bt pair <dev>", 1, 4, "control bt pair <dev>"},
    {"remove", {{"ADDRESS", listed_address, false}}, nullptr, false, device_turn, T,
     5, "bt remove <dev>", 1, 5, "control bt remove <dev>"},
    {"connect", {{"ADDRESS", listed_address, false}}, nullptr, false, device_turn, T,
     6, "bt connect <dev>", 1, 6, "control bt connect <dev>"},
    {"disconnect", {{"ADDRESS", listed_address, false}}, nullptr, false, device_turn, T,
     7, "bt disconnect <dev>", 1, 7, "control bt disconnect <dev>"},
    {"list-devices", {}, nullptr, false, reads_copy, T,
     8, "bt list devices", 0, 8, "control bt list-devices"},
    {"list-attributes", {{"ADDRESS", listed_address, false}}, nullptr, false, device_turn, T,
     9, "bt list service information of <address>", 1, 9, "control bt list service information of <address>"},
    {"ble-read", {{"UUID", remote_uuid, false}}, nullptr, true, device_turn, T,
     10, "ble read value <uuid> <option>", 1, 10, "control ble read <uuid>"},
    {"ble-write", {{"UUID", remote_uuid, false}, {"VALUE", value, false}}, nullptr, true, device_turn, T,
     11, "ble write value <uuid> <value> <option>", 2, 11, "control ble write <uuid> <value>"},
    {"notify", {{"UUID", remote_uuid, false}, {"on|off", on_off, false}}, nullptr, true, device_turn, T,
     12, "ble notify <uuid> <on/off>", 2, 12, "control ble notify <uuid> <on/off>"},
    {"gatt-service", {}, nullptr, false, adapter_turn, T,
     13, "register gatt service", 0, 13, "register gatt service"},
    {"gatt-service-unregister", {}, nullptr, false, adapter_turn, T,
     14, "unregister gatt service", 0, 14, "unregister gatt service"},
    {"advertise", {{"on|off", on_off, false}}, nullptr, false, adapter_turn, T,
     15, "gatt advertise <on/off>", 1, 17, "control bt advertise on/off"},
    {"ble-service-write", {{"UUID", local_uuid, false}, {"VALUE", value, false}}, nullptr, false, adapter_turn, T,
     16, "gatt service write <uuid> <value>", 2, 19, "control gatt service write <uuid> <value>"},
    {"ble-service-read", {{"UUID", local_uuid, false}}, nullptr, false, adapter_turn, T,
     17, "gatt service read <uuid>", 1, 18, "control gatt service read <uuid>"},
    {"notify-send", {{"UUID", local_uuid, false}, {"VALUE", value, false}}, nullptr, false, adapter_turn, T,
     18, "gatt notify send <uuid> <value>", 2, 15, "notify send <uuid> <value>"},
    {"indicate-send", {{"UUID", local_uuid, false}, {"VALUE", value, false}}, nullptr, false, adapter_turn, T,
     19, "gatt indicate send <uuid> <value>", 2, 16, "indicate send <uuid> <value>"},
    {"spp-connect", {{"ADDRESS", address, false}}, nullptr, false, takes_turn, T,
     20, "spp connect <dev>", 1, 20, "spp connect <dev>"},
    {"spp-send", {{"PATH", path, true}}, nullptr, false, takes_turn, T,
     21, "spp send test message", 1, 21, "spp send test message"},
    {"spp-disconnect", {}, nullptr, false, takes_turn, T, 22, "spp close connect", 0, 22, "spp close connect"},
    {"spp-server", {}, nullptr, false, takes_turn, T, 23, "spp server start", 0, 23, "spp server start"},
    {"spp-serverstop", {}, nullptr, false, takes_turn, T, 24, "spp server start", 0, 24, "spp server stop"},

    {"show", {}, nullptr, true, reads_copy, T, -1, nullptr, 0, -1,
     "show the adapter (with -d, that device)"},
    {"trust", {{"ADDRESS", own_address, false}}, nullptr, false, device_turn, T, -1, nullptr, 0, -1,
     "trust a device"},
    {"untrust", {{"ADDRESS", own_address, false}}, nullptr, false, device_turn, T, -1, nullptr, 0, -1,
     "stop trusting it"},
    {"keep", {{"ADDRESS", own_address, false}}, "[--notify UUID]... [--scan]", false, device_turn, T,
     -1, nullptr, 0, -1, "keep a device connected"},
    {"forget", {{"ADDRESS", own_address, false}}, nullptr, false, device_turn, T, -1, nullptr, 0, -1,
     "stop keeping it"},
    {"advertise-set", {{"KEY", word, false}}, "VALUE...", false, adapter_turn, T, -1, nullptr, 0, -1,
     "change the advertisement: local_name NAME, manufacturer_data [ID VALUE]..., service_data "
     "[UUID VALUE]..., service_uuids [UUID]..."},
    {"value-set", {{"[SERVICE/]CHARACTERISTIC", word, false}, {"VALUE", value, false}}, nullptr, false, adapter_turn,
     T, -1, nullptr, 0, -1, "store a local characteristic's value and send it to every subscriber"},
    {"gatt-reply", {{"ID", word, false}, {"VALUE|accept|reject", word, false}, {"ERROR", word, true}}, nullptr,
     false, no_turn, T, -1, nullptr, 0, -1,
     "answer a server-read-request or server-write-request (ERROR: not-permitted, not-authorized, "
     "invalid-offset, invalid-length, not-supported, in-progress, unlikely-error, 0x80-0x9f)"},
    {"agent-reply", {{"ID", word, false}, {"accept|reject", word, false}, {"CODE", code, true}}, nullptr, false,
     no_turn, T, -1, nullptr, 0, -1, "answer the pairing agent's request ID"},
    // The board file (docs/board-file.md): its items, declared and actual; read it again.
    {"board", {}, nullptr, false, no_turn, T, -1, nullptr, 0, -1,
     "list the board file's items, declared and actual"},
    {"reload", {}, nullptr, false, no_turn, T, -1, nullptr, 0, -1,
     "read the board file again and apply what changed"},
    // The events: their kinds and matches are fields of their own (skiff's watch and wait).
    {"watch", {}, nullptr, false, no_turn, T, -1, nullptr, 0, -1, "print the daemon's events"},
    {"wait", {}, nullptr, false, no_turn, T, -1, nullptr, 0, -1, "wait for one event"},
};

// Counted from the array itself, so a new row needs no second edit. It has to be computed here:
// the header declares COMMANDS without a bound, so sizeof does not work on it elsewhere.
const size_t COMMAND_COUNT = sizeof COMMANDS / sizeof COMMANDS[0];

// Compares the whole word and its case, row by row from the top; with two rows of one word the
// second would never be found.
const command_row* command_find(const char* word) {
    if (!word) return nullptr;
    for (const command_row& row : COMMANDS)
        if (strcmp(row.word, word) == 0) return &row;
    return nullptr;
}

// Without the check, c_str() would end the text at the NUL and "scan" followed by a NUL and more
// bytes would pass for "scan".
const command_row* command_find(const std::string& word) {
    // A word with a NUL in it is no command's.
    return word.find('\0') == std::string::npos ? command_find(word.c_str()) : nullptr;
}

// Searches for the row's socket_index instead of indexing the array, so the order of the rows in
// the table does not matter to the result. The places run from 0 to 24 without a gap, so a caller
// can count up until null.
const command_row* command_socket_row(int index) {
    // The test for index >= 0 matters because every row known only to scripting has -1 here:
    // without it, asking for -1 would return "show".
    for (const command_row& row : COMMANDS)
        if (row.socket_index == index && index >= 0) return &row;
    return nullptr;
}

// Same search on skiff's own numbering, which differs from the socket's: place 15 is "notify-send"
// here but "advertise" in command_socket_row. Keep both numberings free of gaps and duplicates
// when a row is added, since a duplicate hides the later row.
const command_row* command_skiff_row(int index) {
    for (const command_row& row : COMMANDS)
        if (row.skiff_index == index && index >= 0) return &row;
    return nullptr;
}

// Slots of args that a row leaves out are zero-initialised, so their name is null and they do not
// count. "pair" gives 1 (ADDRESS, not the optional CODE), "gatt-reply" gives 2.
size_t command_min_args(const command_row& row) {
    size_t count = 0;
    for (const command_arg& arg : row.args)
        if (arg.name && !arg.optional) ++count;
    return count;
}

// A row with further words takes 32 in all, its fixed arguments included: "keep" may have ADDRESS
// and 31 more. Otherwise optional arguments count too, so "pair" gives 2.
size_t command_max_args(const command_row& row) {
    if (row.rest) return COMMAND_ARGS_MAX;
    size_t count = 0;
    for (const command_arg& arg : row.args)
        if (arg.name) ++count;
    return count;
}

// Puts optional arguments in brackets, then the further words as the row spells them, then the
// device option: "ble-read UUID (-d ADDRESS)" or "keep ADDRESS [--notify UUID]... [--scan]".
std::string command_synopsis(const command_row& row) {
    std::string text = row.word;
    for (const command_arg& arg : row.args) {
        // Stops at the first unused slot, so a row's arguments must fill its slots from the front.
        if (!arg.name) break;
        text += arg.optional ? std::string(" [") + arg.name + "]" : std::string(" ") + arg.name;
    }
    if (row.rest) text += std::string(" ") + row.rest;
    if (row.takes_device) text += " (-d ADDRESS)";
    return text;
}

// "pair" without arguments gives "missing argument; usage: pair ADDRESS [CODE]". Only the number
// of words is judged here, not what they say.
std::string command_arguments_refusal(const command_row& row, size_t count) {
    const char* what = nullptr;
    if (count < command_min_args(row)) what = "missing argument";
    else if (count > command_max_args(row)) what = "too many arguments";
    if (!what) return {};
    return std::string(what) + "; usage: " + command_synopsis(row);
}

// Never fails: an unknown word gets 30 s, "pair" its 170 s.
int command_default_timeout(const std::string& word) {
    const command_row* row = command_find(word);
    return row ? row->timeout_s : COMMAND_DEFAULT_TIMEOUT_S;
}

// Examples: "pair ADDRESS" has one argument, which the socket's handler reads, so it goes to the
// command socket. "pair ADDRESS CODE" has two, more than the handler's 1 but within the row's 2,
// so it goes to scripting. With three it fits neither and goes to the command socket.
bool command_goes_to_scripting(int count, const char* const* words) {
    if (count < 1) return false;
    const command_row* row = command_find(words[0]);
    if (!row) return false;  // sent as it is: the daemon answers what it does not know
    // Commands without a place in the socket's table can only go to scripting, however many
    // arguments they have.
    if (row->socket_index < 0) return true;
    // Cannot wrap around, since a count below 1 has already returned.
    const size_t args = static_cast<size_t>(count - 1);
    // Words the command socket's handler would drop, but the scripting protocol takes.
    return args > static_cast<size_t>(row->socket_args) && args <= command_max_args(*row);
}
