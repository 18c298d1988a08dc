// The pairing agent's policy: what it answers to each request of BlueZ, from built-in defaults
// or a JSON file (`halyard --agent-file PATH`). Pure logic: no bus, no state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <json-glib/json-glib.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class agent_rule { accept, ask, reject, bonded };

struct agent_policy {
    std::string capability = "NoInputNoOutput";
    // Unset: accept. A peer's pairing while the adapter is not pairable is refused before any
    // rule is looked at, so the default accepts the board's own pairings and a peer's only
    // while pairable is on.
    std::optional<agent_rule> just_works;
    // Fixed codes, keyed by an address (compared without regard to case) or a pattern on the
    // device's name ('*' and '?', case-sensitive), in the file's order; addresses win over
    // patterns.
    std::vector<std::pair<std::string, std::string>> pins;
    std::vector<std::pair<std::string, std::string>> passkeys;
    agent_rule confirm = agent_rule::ask;
    agent_rule authorize = agent_rule::bonded;
    bool trust_after_pair = true;
    int ask_timeout = 30;  // seconds
};

// BlueZ gives up on an agent call after 60 s; an ask must end before that.
inline constexpr int AGENT_ASK_TIMEOUT_MAX = 55;

struct json_fault;

// Parses a policy file's text (the strict JSON reader's rules, then the keys below). On failure
// returns false with every error found, each with the JSON path it is about, and leaves the
// defaults in `policy`.
bool agent_policy_parse(const std::string& text, agent_policy* policy, std::vector<json_fault>* errors);
// The same for a document already read: the policy as one member of a larger file.
bool agent_policy_check(JsonNode* root, agent_policy* policy, std::vector<json_fault>* errors);
// Reads and parses PATH; a file that cannot be read is one error.
bool agent_policy_load(const char* path, agent_policy* policy, std::vector<json_fault>* errors);

// The policy as "--check-agent-file" prints it: one line per setting, and the key of each code
// but never the code.
void agent_policy_print(const agent_policy& policy, FILE* out);

// The Agent1 methods that ask for an answer.
enum class agent_method {
    request_pin_code,
    request_passkey,
    request_confirmation,
    request_authorization,
    authorize_service,
};
const char* agent_method_name(agent_method method);

// What the agent knows of one request when it decides.
struct agent_query {
    agent_method method = agent_method::request_authorization;
    std::string address;
    std::string name;            // Name, else Alias; may be empty
    bool board_started = false;  // the device is the one the board's own `pair` is pairing
    bool pairable = false;       // the adapter is pairable by the user's setting
    bool paired = false;
    bool trusted = false;
    std::string pairing_code;    // the code `pair ADDR CODE` gave for this pairing, or empty
};

struct agent_decision {
    enum class action { accept, reject, ask };
    action what = action::reject;
    std::string code;    // the PIN or passkey (decimal) to answer with, when accepted
    const char* reason;  // for the log: which rule decided; never holds a code
};
agent_decision agent_decide(const agent_policy& policy, const agent_query& query);

// Code checks, shared by the file, `pair ADDR CODE` and `agent-reply`: a PIN is 1 to 16 bytes
// of UTF-8 text, every character printable; a passkey is 1 to 6 decimal digits.
bool agent_pin_valid(const std::string& pin);
// ": the code is not UTF-8" for such a code, else "": what a refusal adds to say why.
const char* agent_code_not_utf8_note(const std::string& code);
bool agent_passkey_valid(const std::string& passkey);
