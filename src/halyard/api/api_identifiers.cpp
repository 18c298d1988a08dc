#include "api/api_identifiers.h"

#include <cstring>
#include <glib.h>

#include "bus/registry.h"
#include "bus/remote_text.h"
#include "common/command_table.h"
#include "common/identifiers.h"
#include "common/result_codes.h"
#include "gatt_server/gatt_file.h"

namespace {

// The script's word as the log may show it: one line, cut short.
std::string shown(const std::string& text) {
    const std::string cut = text.substr(0, 40);
    return escape_remote_text(cut.data(), cut.size());
}

int refuse(int status, const std::string& why, std::string* reason) {
    *reason = why;
    g_print("%s\n", why.c_str());
    return status;
}

int check_address(std::string* address, bool listed, std::string* reason) {
    if (address->empty()) return refuse(VELMAR_BLUETOOTH_PARAM_ERR, "a device address is needed", reason);
    if (!bt_address_valid(*address))
        return refuse(VELMAR_BLUETOOTH_PARAM_ERR, "invalid device address: " + shown(*address), reason);
    std::string as_listed;
    if (registry_listed_address(*address, &as_listed)) {
        *address = as_listed;
        return 0;
    }
    if (!listed) return 0;
    return refuse(API_STATUS_UNKNOWN_DEVICE, "no listed device has the address " + *address, reason);
}

}  // namespace

int api_normalize_identifiers(api_request* request, std::string* reason) {
    if (!request->device.empty()) {
        if (const int status = check_address(&request->device, true, reason)) return status;
    }
    // The first argument's kind in the command table says what it is. spp-connect reaches a
    // peer by its address alone (SDP and RFCOMM), so BlueZ need not list it. The local attribute
    // commands: a tree from a GATT file resolves their words itself (short forms and
    // SERVICE/CHARACTERISTIC paths), the built-in tree compares whole UUIDs.
    const command_row* row = command_find(request->cmd);
    if (!row || !row->args[0].name || request->args.empty()) return 0;
    switch (row->args[0].kind) {
    case arg_kind::local_uuid:
        if (gatt_file_active()) return 0;
        [[fallthrough]];
    case arg_kind::remote_uuid:
        request->args[0] = bt_uuid_expand(request->args[0]);
        return 0;
    case arg_kind::listed_address:
    case arg_kind::address:
        return check_address(&request->args[0], row->args[0].kind == arg_kind::listed_address, reason);
    default:
        return 0;
    }
    return 0;
}
