#include "api/api_turns.h"

#include "common/command_table.h"

namespace {

// The device a request names: its device option, else its first argument when that is an
// address. Empty when it names none (a GATT client command that finds the connected device).
std::string named_device(const command_row& row, const api_request& request) {
    if (!request.device.empty()) return request.device;
    if (!row.args[0].name || request.args.empty()) return "";
    switch (row.args[0].kind) {
    case arg_kind::listed_address:
    case arg_kind::address:
    case arg_kind::own_address:
        return request.args[0];
    default:
        return "";
    }
}

}  // namespace

turn_claim api_turn_claim(const api_request& request) {
    const command_row* row = command_find(request.cmd);
    if (!row) return {};
    switch (row->turn) {
    case command_turn_use::reads_copy:
    case command_turn_use::no_turn:
        return {};
    case command_turn_use::takes_turn:
        return turn_claim::whole_turn();
    case command_turn_use::adapter_turn:
        return {false, {TURN_ADAPTER_KEY}};
    case command_turn_use::device_turn:
    case command_turn_use::device_and_adapter_turn:
        break;
    }
    // Which device it will find is known only once it runs: it runs beside nothing.
    const std::string device = named_device(*row, request);
    if (device.empty()) return turn_claim::whole_turn();
    turn_claim claim{false, {turn_device_key(device)}};
    if (row->turn == command_turn_use::device_and_adapter_turn) claim.keys.push_back(TURN_ADAPTER_KEY);
    return claim;
}
