// The scripting protocol's commands on the daemon's own peripheral: "advertise-set",
// "value-set", and "notify-send" / "indicate-send" with hex values for a tree from a GATT file.
#include "api/api_gatt_server.h"

#include <vector>

#include "advertising/gatt_advertise.h"
#include "api/api_reply.h"
#include "api/api_service.h"
#include "bus/bus_state.h"
#include "common/identifiers.h"
#include "common/result_codes.h"
#include "gatt_server/gatt_file.h"
#include "gatt_server/gatt_server.h"

namespace {

// The characteristic and value words of notify-send, indicate-send and value-set.
bool char_and_value(const api_request& request, std::vector<uint8_t>* bytes) {
    std::string error = "a characteristic and a value are needed";
    if (request.args.size() == 2 && api_parse_value(request.args[1], bytes, &error)) return true;
    if (reply_sink* sink = reply_active()) {
        sink->message(error.c_str());
        sink->set_reason(error);
    }
    return false;
}

// Both words are required, and the value is parsed before anything is sent, so a malformed one
// changes nothing. Words after the second are not read.
int send(const api_request& request, gboolean indicate) {
    if (request.args.size() < 2) {
        if (reply_sink* sink = reply_active()) sink->message("a UUID and a value are needed");
        return VELMAR_BLUETOOTH_PARAM_ERR;
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!api_parse_value(request.args[1], &bytes, &error)) {
        if (reply_sink* sink = reply_active()) sink->message(error.c_str());
        return VELMAR_BLUETOOTH_PARAM_ERR;
    }
    return notify_send_bytes(m_connection, request.args[0].c_str(), bytes.data(), bytes.size(),
                             indicate);
}

}  // namespace

bool api_gatt_server_command(const api_request& request, std::string* usage, int* code) {
    const bool sends = request.cmd == "notify-send" || request.cmd == "indicate-send";
    const bool sets = request.cmd == "value-set";
    if (request.cmd != "advertise-set" && !sets && !(sends && gatt_file_active())) return false;
    if (!request.device.empty()) {
        *usage = request.cmd + " takes no device";
        *code = API_STATUS_USAGE;
        return true;
    }
    if (sends) {
        *code = send(request, request.cmd == "indicate-send");
        return true;
    }
    if (sets) {
        std::vector<uint8_t> bytes;
        if (!char_and_value(request, &bytes)) {
            *code = VELMAR_BLUETOOTH_PARAM_ERR;
            return true;
        }
        // The demonstration service compares UUIDs exactly: the short forms stand for theirs.
        std::string address = request.args[0];
        if (!gatt_file_active())
            if (std::string full = bt_uuid_normalize(address); !full.empty()) address = full;
        *code = value_set(m_connection, address.c_str(), bytes.data(), bytes.size());
        return true;
    }
    if (request.args.empty()) {
        *usage = "advertise-set KEY VALUE...";
        *code = API_STATUS_USAGE;
        return true;
    }
    *code = gatt_advertise_set(m_connection, request.args[0],
                               std::vector<std::string>(request.args.begin() + 1, request.args.end()));
    return true;
}
