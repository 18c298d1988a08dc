// `agent-reply ID accept|reject [CODE]`: a script's answer to an "agent-request" event. It is a
// stream request of the protocol, so it never waits for the command turn: the `pair` whose
// pairing asked is holding it until BlueZ has the answer.
#include "api/api_agent.h"

#include "agent/agent.h"
#include "api/api_reply.h"
#include "api/api_service.h"
#include "common/result_codes.h"

namespace {

void serve_agent_reply(int fd, const api_request& request) {
    reply_sink sink(fd, request.json, false);
    const char* cmd = request.cmd.c_str();
    uint64_t id = 0;
    const size_t words = request.args.size();
    const bool accept = words >= 2 && request.args[1] == "accept";
    const bool reject = words >= 2 && request.args[1] == "reject";
    if (!request.device.empty() || request.progress || words < 2 || words > 3 || !api_parse_id(request.args[0], &id) ||
        !(accept || reject) || (reject && words == 3)) {
        const char* usage = "usage: agent-reply ID accept [CODE] | agent-reply ID reject";
        g_print("api: %s refused: %s\n", cmd, usage);
        sink.result(API_STATUS_USAGE, usage, cmd, -1);
        return;
    }
    std::string message;
    const int code = agent_reply(id, accept, words == 3 ? request.args[2] : std::string(), &message);
    if (!message.empty()) sink.message(message.c_str());
    if (code != VELMAR_BLUETOOTH_SUCCESS) sink.set_reason(message);
    const char* text = result_text(code);
    g_print("api: %s %d %s\n", cmd, code, text);
    sink.result(code, text, cmd, code);
}

}  // namespace

void api_agent_register() { api_register_outside_turn("agent-reply", serve_agent_reply); }
