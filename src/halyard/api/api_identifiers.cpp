#include "api/api_identifiers.h"

#include <cstring>
#include <glib.h>

#include "bus/registry.h"
#include "bus/remote_text.h"
#include "common/identifiers.h"
#include "common/result_codes.h"
#include "gatt_server/gatt_file.h"

namespace {

enum class word { address_listed, address, uuid, local_uuid };

struct identifier_row {
    const char* cmd;
    word first;  // what the first argument is
};

// The commands whose first argument is an address or a remote attribute's UUID. spp-connect
// reaches a peer by its address alone (SDP and RFCOMM), so BlueZ need not list it. The local
// attribute commands: a tree from a GATT file resolves their words itself (short forms and
// SERVICE/CHARACTERISTIC paths), the built-in tree compares whole UUIDs.
const identifier_row identifier_rows[] = {
    {"pair", word::address_listed},          {"remove", word::address_listed},
    {"connect", word::address_listed},       {"disconnect", word::address_listed},
    {"list-attributes", word::address_listed}, {"spp-connect", word::address},
    {"ble-read", word::uuid},                {"ble-write", word::uuid},
    {"notify", word::uuid},                  {"ble-service-read", word::local_uuid},
    {"ble-service-write", word::local_uuid}, {"notify-send", word::local_uuid},
    {"indicate-send", word::local_uuid},
};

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
    for (const identifier_row& row : identifier_rows) {
        if (request->cmd != row.cmd) continue;
        if (row.first == word::local_uuid && gatt_file_active()) return 0;
        if (row.first == word::uuid || row.first == word::local_uuid) {
            if (!request->args.empty()) request->args[0] = bt_uuid_expand(request->args[0]);
            return 0;
        }
        std::string address = request->args.empty() ? std::string() : request->args[0];
        if (const int status = check_address(&address, row.first == word::address_listed, reason)) return status;
        request->args[0] = address;
        return 0;
    }
    return 0;
}
