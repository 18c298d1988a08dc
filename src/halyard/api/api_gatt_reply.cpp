// `gatt-reply ID VALUE | ID accept | ID reject ERROR`: a script's answer to a
// "server-read-request" or "server-write-request" event. A stream request of the protocol, as
// agent-reply is: it never waits for the command turn, which a command may hold while a peer's
// request waits for its answer.
#include "api/api_gatt_reply.h"

#include "api/api_reply.h"
#include "api/api_request.h"
#include "api/api_service.h"
#include "common/result_codes.h"
#include "gatt_server/gatt_asks.h"

namespace {

void serve_gatt_reply(int fd, const api_request& request) {
    reply_sink sink(fd, request.json, false);
    const char* cmd = request.cmd.c_str();
    const size_t words = request.args.size();
    uint64_t id = 0;
    const bool reject = words == 3 && request.args[1] == "reject";
    const bool accept = words == 2 && request.args[1] == "accept";
    // `progress` is taken and has nothing to show: skiff asks for it whenever its standard error
    // is a terminal, and a script run from one must still be able to answer.
    if (!request.device.empty() || words < 2 || words > 3 ||
        !api_parse_id(request.args[0], &id) || (words == 3 && !reject) ||
        (words == 2 && request.args[1] == "reject")) {
        const char* usage = "usage: gatt-reply ID VALUE | gatt-reply ID accept | gatt-reply ID reject ERROR";
        g_print("api: %s refused: %s\n", cmd, usage);
        sink.result(API_STATUS_USAGE, usage, cmd, -1);
        return;
    }
    std::string message;
    std::vector<uint8_t> bytes;
    int code = VELMAR_BLUETOOTH_PARAM_ERR;
    if (!reject && !accept && !api_parse_value(request.args[1], &bytes, &message)) {
        // A malformed value leaves the request open for a better answer.
    } else {
        code = gatt_ask_reply(id, reject ? "reject" : accept ? "accept" : "value", bytes,
                              reject ? request.args[2] : std::string(), &message);
    }
    if (!message.empty()) {
        sink.message(message.c_str());
        sink.set_reason(message);
    }
    const char* text = result_text(code);
    g_print("api: %s %d %s\n", cmd, code, text);
    sink.result(code, text, cmd, code);
}

}  // namespace

void api_gatt_reply_register() { api_register_outside_turn("gatt-reply", serve_gatt_reply); }
