// The scripting protocol's commands: the command socket's table, with the arguments that a
// script needs (the device option, hex values, words with blanks) and the read-only "show".
#include <cstring>
#include <vector>

#include "advertising/gatt_advertise.h"
#include "agent/agent.h"
#include "agent/agent_policy.h"
#include "api/api_devices.h"
#include "api/api_gatt_server.h"
#include "api/api_identifiers.h"
#include "api/api_keep.h"
#include "api/api_reply.h"
#include "api/api_scan.h"
#include "api/api_service.h"
#include "bus/bus_state.h"
#include "bus/object_copy.h"
#include "common/command_table.h"
#include "core/halyard.h"
#include "device/btctl.h"
#include "device/connection_slots.h"
#include "gatt_client/gatt_client.h"
#include "gatt_server/gatt_server.h"

namespace {

// Handlers that go beyond the command socket's argument words.
using api_action = int (*)(const api_request& request, std::string* usage);

// The device option, looked up once in the daemon's copy; one the copy lacks is left to the
// lookup by bus calls, whose failure the command reports.
class request_device {
public:
    explicit request_device(const api_request& request) {
        if (request.device.empty()) return;
        if (object_copy_device(request.device, &copied_)) device_.path = copied_.path.c_str();
        else device_.address = request.device.c_str();
    }
    request_device(const request_device&) = delete;
    request_device& operator=(const request_device&) = delete;
    const gatt_device& get() const { return device_; }

private:
    copied_device copied_;
    gatt_device device_;
};

// Reading past the last argument gives null instead of an out-of-range access, so a handler can
// pass on a missing word and leave it to the command body to answer for it. The pointer borrows
// from the request.
const char* arg_or_null(const api_request& request, size_t index) {
    return index < request.args.size() ? request.args[index].c_str() : nullptr;
}

// A value argument as bytes; a malformed one is the command's parameter error.
bool value_bytes(const api_request& request, size_t index, std::vector<uint8_t>* bytes, int* code) {
    std::string error;
    if (index >= request.args.size()) error = "a value is needed";
    else if (api_parse_value(request.args[index], bytes, &error)) return true;
    *code = VELMAR_BLUETOOTH_PARAM_ERR;
    if (reply_sink* sink = reply_active()) {
        sink->message(error.c_str());
        sink->set_reason(error);
    }
    return false;
}

int api_show(const api_request& request, std::string*) { return api_show_from_copy(request); }

int api_list(const api_request& request, std::string*) { return api_list_devices(request); }

int api_scan_row(const api_request& request, std::string*) { return api_scan(request); }

int api_ble_read(const api_request& request, std::string*) {
    const int code = gatt_read(m_connection, arg_or_null(request, 0), request_device(request).get());
    if (code == VELMAR_BLUETOOTH_GATT_NO_CHARACTIC && !request.args.empty()) {
        const std::string hint = battery_level_hint(request.args[0], request.device);
        if (reply_sink* sink = reply_active(); sink && !hint.empty()) sink->message(hint.c_str());
    }
    return code;
}

int api_ble_write(const api_request& request, std::string*) {
    std::vector<uint8_t> bytes;
    int code = VELMAR_BLUETOOTH_SUCCESS;
    if (!value_bytes(request, 1, &bytes, &code)) return code;
    return gatt_write_bytes(m_connection, arg_or_null(request, 0), bytes.data(), bytes.size(),
                            request_device(request).get());
}

int api_notify(const api_request& request, std::string*) {
    return notify_change(m_connection, arg_or_null(request, 0), arg_or_null(request, 1),
                         request_device(request).get());
}

int api_service_write(const api_request& request, std::string*) {
    std::vector<uint8_t> bytes;
    int code = VELMAR_BLUETOOTH_SUCCESS;
    // As in api_ble_write, a value that parses implies that the attribute word is there too.
    if (!value_bytes(request, 1, &bytes, &code)) return code;
    return service_write_bytes(m_connection, arg_or_null(request, 0), bytes.data(), bytes.size());
}

int api_pair(const api_request& request, std::string*) {
    const char* code = arg_or_null(request, 1);
    if (code && !agent_pin_valid(code)) {
        if (reply_sink* sink = reply_active())
            sink->message((std::string("a code is 1 to 16 printable characters") + agent_code_not_utf8_note(code)).c_str());
        return VELMAR_BLUETOOTH_PARAM_ERR;
    }
    return btctl_pair(m_connection, arg_or_null(request, 0), code);
}

// Beyond the bound on connections at once (--max-connections), a connect waits for a slot
// within the request's time-out instead of failing with the controller's error.
int api_connect(const api_request& request, std::string*) {
    const char* address = arg_or_null(request, 0);
    const reply_sink* sink = reply_active();
    const connection_slot slot(address ? address : "", sink ? sink->deadline() : 0);
    if (!slot.held()) {
        const std::string why = "no connection slot within the request's time-out (" +
                                std::to_string(slot.connected_when_refused()) + " of " +
                                std::to_string(connection_slots_bound()) + " in use)";
        g_print("failed to connect: %s\n", why.c_str());
        return command_failed(VELMAR_BLUETOOTH_UNKNOW_ERR, why);
    }
    return btctl_connect(m_connection, address, "Connect");
}

int api_trust(const api_request& request, std::string*) {
    return btctl_trust(m_connection, arg_or_null(request, 0), true);
}

int api_untrust(const api_request& request, std::string*) {
    return btctl_trust(m_connection, arg_or_null(request, 0), false);
}

// The command socket keeps its refusal of a second registration; a script is told that what it
// asked for is in place, and that is a success.
int already_registered() {
    if (reply_sink* sink = reply_active()) {
        sink->message("already registered");
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}

int api_gatt_service(const api_request&, std::string*) {
    if (gatt_application_registered()) return already_registered();
    return gatt_service(m_connection);
}

int api_advertise(const api_request& request, std::string*) {
    if (request.args.size() == 1 && request.args[0] == "on" && gatt_advertisement_registered())
        return already_registered();
    return gatt_advertise(m_connection, arg_or_null(request, 0));
}

// The scripting protocol's own handlers of the command table's words (common/command_table);
// a word of the command socket without one here runs the command socket's handler with its
// words, and the events and the agent's answers are served without the turn (api_service).
struct api_binding {
    const char* word;
    api_action action;
};

const api_binding api_handlers[] = {
    {"show", api_show},
    {"list-devices", api_list},
    {"scan", api_scan_row},
    {"ble-read", api_ble_read},
    {"ble-write", api_ble_write},
    {"notify", api_notify},
    {"ble-service-write", api_service_write},
    {"pair", api_pair},
    {"connect", api_connect},
    {"trust", api_trust},
    {"untrust", api_untrust},
    {"keep", api_keep},
    {"forget", api_forget},
    {"gatt-service", api_gatt_service},
    {"advertise", api_advertise},
};

api_action find_api_handler(const std::string& word) {
    for (const api_binding& binding : api_handlers)
        if (word == binding.word) return binding.action;
    return nullptr;
}

const cmds_t* find_socket_handler(const std::string& word) {
    for (const cmds_t* row = cmds; row->cmd[0] != '\0'; ++row)
        if (word == row->cmd && row->action) return row;
    return nullptr;
}

int run_normalized(const api_request& request, std::string* usage);

}  // namespace

int api_command_timeout(const api_request& request) {
    // Pairing may wait for the agent, so its default limit is extended by the agent's own, turned
    // from milliseconds into whole seconds. For instance, 30 s with an agent limit of 60000 ms
    // gives 90 s. A timeout set by the script is kept as it is.
    if (request.cmd == "pair" && !request.timeout_given) return request.timeout + agent_pair_timeout_ms() / 1000;
    return request.timeout;
}

int api_request_refusal(const api_request& request, std::string* usage) {
    const command_row* row = command_find(request.cmd);
    if (!row) {
        *usage = "unknown command " + api_echo(request.cmd);
        return API_STATUS_USAGE;
    }
    if (!row->takes_device && !request.device.empty()) {
        *usage = request.cmd + " takes no device";
        return API_STATUS_USAGE;
    }
    *usage = command_arguments_refusal(*row, request.args.size());
    return usage->empty() ? 0 : API_STATUS_USAGE;
}

bool api_command_bound(const std::string& word) {
    return find_api_handler(word) || find_socket_handler(word) || api_serves_without_turn(word) ||
           word == "advertise-set" || word == "value-set";  // api_gatt_server_command's
}

int api_run_command(const api_request& given, std::string* usage) {
    if (const int status = api_request_refusal(given, usage)) return status;
    // The GATT file's commands resolve their attribute words themselves (short forms and
    // SERVICE/CHARACTERISTIC paths included).
    if (int code = 0; api_gatt_server_command(given, usage, &code)) return code;
    api_request request = given;
    if (const int status = api_normalize_identifiers(&request, usage)) {
        if (reply_sink* sink = reply_active()) sink->set_reason(*usage);
        return status;
    }
    return run_normalized(request, usage);
}

namespace {

int run_normalized(const api_request& request, std::string* usage) {
    if (api_action action = find_api_handler(request.cmd)) return action(request, usage);
    if (const cmds_t* row = find_socket_handler(request.cmd)) {
        // The command socket's handlers take mutable words, null after the last.
        std::vector<std::string> words(request.args);
        char* argv[HALYARD_MAX_ARGS + 1] = {};
        for (size_t i = 0; i < words.size() && i < HALYARD_MAX_ARGS; ++i) argv[i] = words[i].data();
        return row->action(static_cast<int>(words.size()), argv);
    }
    *usage = "unknown command " + api_echo(request.cmd);
    return API_STATUS_USAGE;
}

}  // namespace
