/*
 * Turns a JSON policy text or file into an agent_policy and uses it to decide how a pairing or
 * service request is answered. Both loaders parse the document and hand its root to
 * agent_policy_check, which walks the keys, gathers the faults and falls back to the default
 * policy if it finds one. agent_decide then maps a query to accept, ask or reject with a reason,
 * looking up codes by address or name pattern where BlueZ wants a PIN or passkey. No state is kept
 * between calls: the result depends on the policy and query passed in. The code checks used while
 * loading are used again on the code given to a board-started pairing.
 */
#include "agent/agent_policy.h"

#include <cstring>
#include <glib.h>
#include <json-glib/json-glib.h>

#include "common/identifiers.h"
#include "common/json_reader.h"

namespace {

constexpr const char* CAPABILITIES[] = {"DisplayOnly", "DisplayYesNo", "KeyboardOnly",
                                        "NoInputNoOutput", "KeyboardDisplay"};

// Leaves *rule as it was when the word is unknown, and a null word matches nothing because
// g_strcmp0 accepts null. "bonded" counts as unknown unless the caller allows it.
bool rule_from_word(const char* word, bool bonded_allowed, agent_rule* rule) {
    if (g_strcmp0(word, "accept") == 0) *rule = agent_rule::accept;
    else if (g_strcmp0(word, "ask") == 0) *rule = agent_rule::ask;
    else if (g_strcmp0(word, "reject") == 0) *rule = agent_rule::reject;
    else if (bonded_allowed && g_strcmp0(word, "bonded") == 0) *rule = agent_rule::bonded;
    else return false;
    return true;
}

// Null for anything but a JSON string, so callers handle a wrong type and a wrong word alike. The
// text belongs to the node and must be copied if it has to outlive the document.
const char* string_value(JsonNode* node) {
    if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING) return nullptr;
    return json_node_get_string(node);
}

void refuse(std::vector<json_fault>* errors, const std::string& path, const std::string& reason,
            JsonNode* value = nullptr) {
    errors->push_back({path, reason, json_node_quote(value), 0, 0});
}

// A node of the wrong type and an unknown word give the same fault, and *rule then keeps the value
// it came in with.
void read_rule(JsonNode* node, const char* key, bool bonded_allowed, agent_rule* rule,
               std::vector<json_fault>* errors) {
    const char* word = string_value(node);
    if (!word || !rule_from_word(word, bonded_allowed, rule))
        refuse(errors, key,
               std::string("must be ") + (bonded_allowed ? "accept, ask, reject or bonded" : "accept, ask or reject"),
               node);
}

// The "pin" and "passkey" objects: key -> code. A passkey may be a number or a string of digits.
void read_codes(JsonNode* node, const char* key, bool passkey,
                std::vector<std::pair<std::string, std::string>>* codes,
                std::vector<json_fault>* errors) {
    if (!JSON_NODE_HOLDS_OBJECT(node)) {
        refuse(errors, key, "must be an object of address or name pattern to code", node);
        return;
    }
    JsonObject* object = json_node_get_object(node);
    // Frees the list alone; the key strings in it still belong to the object.
    g_autoptr(GList) members = json_object_get_members(object);
    for (GList* member = members; member; member = member->next) {
        const char* name = static_cast<const char*>(member->data);
        const std::string where = json_path_entry(key, name);
        // An empty key is neither an address nor a pattern that could match a device, since
        // find_code gives up on devices without a name.
        if (name[0] == '\0') {
            refuse(errors, where, "an empty key matches nothing");
            continue;
        }
        JsonNode* value = json_object_get_member(object, name);
        std::string code;
        if (const char* text = string_value(value)) {
            code = text;
        } else if (passkey && JSON_NODE_HOLDS_VALUE(value) &&
                   json_node_get_value_type(value) == G_TYPE_INT64) {
            const gint64 number = json_node_get_int(value);
            // A negative number becomes "-", which fails the digit check below and so gets the
            // range message. The number 42 becomes "42", while 1000000 has seven digits and is
            // refused there.
            code = number >= 0 ? std::to_string(number) : "-";
        } else {
            refuse(errors, where, passkey ? "must be a number or a string of digits" : "must be a string", value);
            continue;
        }
        if (passkey ? !agent_passkey_valid(code) : !agent_pin_valid(code)) {
            refuse(errors, where,
                   passkey ? "a passkey is a whole number from 0 to 999999" : "a PIN is 1 to 16 printable characters",
                   value);
            continue;
        }
        // The vector keeps the order of this walk, and that order decides which of several
        // matching name patterns find_code returns.
        codes->emplace_back(name, code);
    }
}

// ASCII only and independent of the locale, which is enough for the hex digits of an address. The
// returned string is built before the GLib buffer is freed.
std::string ascii_upper(const std::string& text) {
    g_autofree gchar* upper = g_ascii_strup(text.c_str(), -1);
    return upper;
}

// The code for this device: its address first, then the first name pattern that matches.
const std::string* find_code(const std::vector<std::pair<std::string, std::string>>& codes,
                             const agent_query& query) {
    // Addresses are compared in upper case on both sides, so "aa:bb:cc:dd:ee:ff" in the policy
    // matches whatever case the query uses. The result points into `codes` and is valid only while
    // that vector is unchanged.
    const std::string address = ascii_upper(query.address);
    for (const auto& [key, code] : codes)
        if (bt_address_valid(key) && ascii_upper(key) == address) return &code;
    // Without this a pattern such as "*" would match a device whose name is not known yet.
    if (query.name.empty()) return nullptr;
    // A second pass, so an address entry wins even when a matching pattern stands before it.
    // Patterns use * and ?, are case-sensitive and must cover the whole name: "HC-*" matches
    // "HC-05" but not "hc-05".
    for (const auto& [key, code] : codes)
        if (!bt_address_valid(key) && g_pattern_match_simple(key.c_str(), query.name.c_str())) return &code;
    return nullptr;
}

agent_decision from_rule(agent_rule rule, const agent_query& query, const char* reason) {
    switch (rule) {
    case agent_rule::accept: return {agent_decision::action::accept, {}, reason};
    case agent_rule::ask: return {agent_decision::action::ask, {}, reason};
    case agent_rule::reject: return {agent_decision::action::reject, {}, reason};
    case agent_rule::bonded:
        // Both flags are needed: a device that is paired but not marked trusted is rejected. The
        // reason passed in is replaced by one that tells which way the rule went.
        if (query.paired && query.trusted) return {agent_decision::action::accept, {}, "bonded: paired and trusted"};
        return {agent_decision::action::reject, {}, "bonded: not paired and trusted"};
    }
    // Reached only by a value outside the enumeration, which is refused rather than let through.
    return {agent_decision::action::reject, {}, reason};
}

}  // namespace

bool agent_pin_valid(const std::string& pin) {
    // BlueZ hands the PIN on as a D-Bus string, which must be UTF-8: GLib would send
    // "[Invalid UTF-8]" in its place. Its limit is 16 bytes.
    if (pin.empty() || pin.size() > 16 || !g_utf8_validate(pin.data(), static_cast<gssize>(pin.size()), nullptr))
        return false;
    // Walking by character relies on the validation above, which also refuses an embedded NUL, so
    // the loop sees the whole PIN. The size limit counts bytes: eight two-byte letters fill it,
    // nine are too long.
    for (const char* c = pin.c_str(); *c; c = g_utf8_next_char(c))
        if (!g_unichar_isprint(g_utf8_get_char(c))) return false;
    return true;
}

// A suffix for a message about a refused code; it is empty when the code is valid UTF-8, so it can
// be appended unconditionally.
const char* agent_code_not_utf8_note(const std::string& code) {
    return g_utf8_validate(code.data(), static_cast<gssize>(code.size()), nullptr) ? "" : ": the code is not UTF-8";
}

// One to six digits cannot exceed 999999, so no conversion is needed. Leading zeros count towards
// the length: "000042" passes, "0000042" does not.
bool agent_passkey_valid(const std::string& passkey) {
    if (passkey.empty() || passkey.size() > 6) return false;
    for (char c : passkey)
        if (!g_ascii_isdigit(c)) return false;
    return true;
}

bool agent_policy_parse(const std::string& text, agent_policy* policy, std::vector<json_fault>* errors) {
    *policy = agent_policy{};
    json_document document;
    if (!json_read(text, &document, errors)) return false;
    // The root belongs to `document`, which lives until the check has returned; whatever the
    // policy keeps must be a copy.
    return agent_policy_check(document.root(), policy, errors);
}

// The walk goes on after a fault so that one run reports them all. Faults already in *errors are
// dropped first, because the result depends on that list being empty at the end.
bool agent_policy_check(JsonNode* root, agent_policy* policy, std::vector<json_fault>* errors) {
    *policy = agent_policy{};
    errors->clear();
    if (!JSON_NODE_HOLDS_OBJECT(root)) {
        refuse(errors, "", std::string("the file must hold one JSON object, not ") + json_node_kind(root));
        return false;
    }
    JsonObject* object = json_node_get_object(root);
    g_autoptr(GList) members = json_object_get_members(object);
    for (GList* member = members; member; member = member->next) {
        const char* key = static_cast<const char*>(member->data);
        JsonNode* node = json_object_get_member(object, key);
        if (strcmp(key, "capability") == 0) {
            const char* word = string_value(node);
            bool known = false;
            // A node that is not a string gives a null word, which equals no capability and ends
            // in the same fault as an unknown one.
            for (const char* capability : CAPABILITIES) known = known || g_strcmp0(word, capability) == 0;
            if (known) policy->capability = word;
            else refuse(errors, key, "must be DisplayOnly, DisplayYesNo, KeyboardOnly, NoInputNoOutput or KeyboardDisplay", node);
        } else if (strcmp(key, "just_works") == 0) {
            // just_works is optional, and agent_decide treats an absent value differently from a
            // set one, so the rule is read into a local and then stored. The initial accept cannot
            // survive a bad word, since a fault resets the whole policy.
            agent_rule rule = agent_rule::accept;
            read_rule(node, key, false, &rule, errors);
            policy->just_works = rule;
        } else if (strcmp(key, "confirm") == 0) {
            read_rule(node, key, false, &policy->confirm, errors);
        } else if (strcmp(key, "authorize") == 0) {
            read_rule(node, key, true, &policy->authorize, errors);
        } else if (strcmp(key, "pin") == 0) {
            read_codes(node, key, false, &policy->pins, errors);
        } else if (strcmp(key, "passkey") == 0) {
            read_codes(node, key, true, &policy->passkeys, errors);
        } else if (strcmp(key, "trust_after_pair") == 0) {
            if (JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_BOOLEAN)
                policy->trust_after_pair = json_node_get_boolean(node);
            else
                refuse(errors, key, "must be true or false", node);
        } else if (strcmp(key, "ask_timeout") == 0) {
            // Only a JSON integer counts: 30 is taken, 30.0 and "30" are refused. The range is
            // checked on the 64-bit value, before it is narrowed to int.
            const bool whole = JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_INT64;
            const gint64 seconds = whole ? json_node_get_int(node) : 0;
            if (whole && seconds >= 1 && seconds <= AGENT_ASK_TIMEOUT_MAX)
                policy->ask_timeout = static_cast<int>(seconds);
            else
                refuse(errors, key,
                       "must be a whole number of seconds from 1 to " + std::to_string(AGENT_ASK_TIMEOUT_MAX), node);
        } else {
            // A misspelt key is a fault, as ignoring it would leave a default in force unnoticed.
            refuse(errors, json_path_member("", key), "unknown key");
        }
    }
    // All or nothing: one bad entry discards the good ones too, so a caller never gets a half-read
    // policy.
    if (!errors->empty()) *policy = agent_policy{};
    return errors->empty();
}

bool agent_policy_load(const char* path, agent_policy* policy, std::vector<json_fault>* errors) {
    *policy = agent_policy{};
    json_document document;
    if (!json_read_file(path, &document, errors)) return false;
    return agent_policy_check(document.root(), policy, errors);
}

namespace {

// The reverse of rule_from_word; a new rule needs its word in both.
const char* rule_word(agent_rule rule) {
    switch (rule) {
    case agent_rule::accept: return "accept";
    case agent_rule::ask: return "ask";
    case agent_rule::reject: return "reject";
    case agent_rule::bonded: return "bonded";
    }
    return "?";
}

}  // namespace

void agent_policy_print(const agent_policy& policy, FILE* out) {
    fprintf(out, "capability %s\n", policy.capability.c_str());
    // An unset rule is shown as what agent_decide does without one.
    fprintf(out, "just_works %s\n", policy.just_works ? rule_word(*policy.just_works) : "accept (while pairable)");
    fprintf(out, "confirm %s\n", rule_word(policy.confirm));
    fprintf(out, "authorize %s\n", rule_word(policy.authorize));
    fprintf(out, "trust_after_pair %s\n", policy.trust_after_pair ? "true" : "false");
    fprintf(out, "ask_timeout %d\n", policy.ask_timeout);
    // The keys only: a code is a secret, kept out of every output.
    for (const auto& [key, code] : policy.pins) fprintf(out, "pin %s\n", json_quote(key).c_str());
    for (const auto& [key, code] : policy.passkeys) fprintf(out, "passkey %s\n", json_quote(key).c_str());
}

const char* agent_method_name(agent_method method) {
    switch (method) {
    case agent_method::request_pin_code: return "RequestPinCode";
    case agent_method::request_passkey: return "RequestPasskey";
    case agent_method::request_confirmation: return "RequestConfirmation";
    case agent_method::request_authorization: return "RequestAuthorization";
    case agent_method::authorize_service: return "AuthorizeService";
    }
    return "?";
}

// The order matters: the pairable check comes before any rule or stored code, so neither can let a
// peer's pairing through. AuthorizeService is exempt and is judged by the authorize rule alone.
agent_decision agent_decide(const agent_policy& policy, const agent_query& query) {
    // Pairable off means no new bonds with peers. The kernel refuses a peer's bonding then
    // itself, but not a pairing without bonding, nor where the controller never asks the host
    // for its capabilities: the agent refuses those too, whatever the rules below say.
    if (query.method != agent_method::authorize_service && !query.board_started && !query.pairable)
        return {agent_decision::action::reject, {}, "a peer's pairing while the adapter is not pairable"};
    switch (query.method) {
    case agent_method::request_pin_code:
    case agent_method::request_passkey: {
        const bool pin = query.method == agent_method::request_pin_code;
        // An empty or unsuitable code, such as "12ab" for a passkey, does not end the request; the
        // policy's codes are tried next.
        const bool code_fits = pin ? agent_pin_valid(query.pairing_code) : agent_passkey_valid(query.pairing_code);
        if (query.board_started && code_fits)
            return {agent_decision::action::accept, query.pairing_code, "the code given to pair"};
        if (const std::string* code = find_code(pin ? policy.pins : policy.passkeys, query))
            return {agent_decision::action::accept, *code, pin ? "pin of the policy" : "passkey of the policy"};
        // No rule in the policy covers a missing code, so a PIN or passkey request is never
        // rejected here, only asked about.
        return {agent_decision::action::ask, {}, "no code for the device"};
    }
    case agent_method::request_confirmation:
        return from_rule(policy.confirm, query, "confirm");
    case agent_method::request_authorization:
        // BlueZ asks this for a pairing without a code to compare (Just Works).
        if (policy.just_works) return from_rule(*policy.just_works, query, "just_works");
        if (query.board_started) return {agent_decision::action::accept, {}, "just_works: the board's own pairing"};
        // A peer's request gets this far only if the adapter is pairable, as the check at the top
        // has turned away the others.
        return {agent_decision::action::accept, {}, "just_works: the adapter is pairable"};
    case agent_method::authorize_service:
        // The one place where "bonded" can come from a loaded policy, since the parser refuses
        // that word for the other rules.
        return from_rule(policy.authorize, query, "authorize");
    }
    return {agent_decision::action::reject, {}, "unknown method"};
}
