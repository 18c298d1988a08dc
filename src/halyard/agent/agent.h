// The daemon's own pairing agent (org.bluez.Agent1), registered with BlueZ as the default
// agent, so that pairing works on a board where nobody runs an agent of their own. It answers
// by its policy (agent_policy.h); what the policy says to ask about becomes an "agent-request"
// event that a script answers with `agent-reply` on the scripting socket, without the command
// turn (the `pair` waiting for the answer holds it).
#pragma once

#include <cstdint>
#include <gio/gio.h>
#include <string>

#include "agent/agent_policy.h"
#include "bus/reregistration.h"

inline constexpr const char* AGENT_PATH = "/io/halyard/agent";

// Start-up, before agent_start: the policy, and whether the daemon runs an agent at all
// (`--no-agent` leaves pairing to another agent).
void agent_configure(const agent_policy& policy, bool enabled);
bool agent_enabled();
const agent_policy& agent_current_policy();

// Start-up, main thread: exports the agent object and registers it as BlueZ's default agent.
// A refusal is logged; the daemon runs on without an agent until BlueZ returns.
void agent_start(GDBusConnection* conn);
// Re-registration with a new owner of "org.bluez" (bus/reregistration.h): the agent again as
// the default agent.
reregistration agent_reregister(GDBusConnection* conn, const std::string& owner);
// Start-up, before the main loop runs: adds the agent's step.
void agent_reregistration_subscribe();

// The board's own pairing of `device_path`, for as long as it lives: requests for that device
// count as started by the board and use `code` (may be empty) for a PIN or passkey.
// `pairable_forced` says that the adapter was made pairable only for this pairing, so that a
// peer's request meanwhile is judged by the user's setting (off).
class agent_pairing {
public:
    agent_pairing(const std::string& device_path, const std::string& code, bool pairable_forced);
    ~agent_pairing();
    agent_pairing(const agent_pairing&) = delete;
    agent_pairing& operator=(const agent_pairing&) = delete;
};

// The answer of a script to request `id`. Returns a result code: success, or
// VELMAR_BLUETOOTH_PARAM_ERR with `message` set (no such request, it has ended, a code is
// missing or malformed); the request stays open after a malformed code. Any thread.
int agent_reply(uint64_t id, bool accept, const std::string& code, std::string* message);

// Milliseconds a board-started Pair may take: it outlasts an ask, so that the reply never
// reports a time-out while BlueZ is still pairing.
int agent_pair_timeout_ms();
