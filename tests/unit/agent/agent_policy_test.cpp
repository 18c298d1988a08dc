/*
 * Checks how a pairing policy is read from JSON and how it answers the questions an agent is
 * asked. Policies mostly come from parsed(), queries from query(), and agent_decide() joins the
 * two into an action and, where one applies, a code. A query starts as a peer's request to a board
 * that is not pairable, so a test switches on just the flags it is about. The PIN and passkey
 * checks are tested on their own at the end.
 */
#include "agent/agent_policy.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"

namespace {

// Renders the faults in their order, so that a comparison covers path, wording and sequence at
// once.
std::vector<std::string> texts(const std::vector<json_fault>& errors) {
    std::vector<std::string> lines;
    for (const json_fault& error : errors) lines.push_back(json_fault_text(error));
    return lines;
}

// Uses EXPECT_TRUE because a gtest ASSERT cannot be used in a function that returns a value. After
// a failed parse the caller therefore still runs, with whatever the policy then holds.
agent_policy parsed(const std::string& text) {
    agent_policy policy;
    std::vector<json_fault> errors;
    EXPECT_TRUE(agent_policy_parse(text, &policy, &errors)) << (errors.empty() ? "" : json_fault_text(errors[0]));
    return policy;
}

// The flags keep their defaults; the tests below rely on pairable and board_started being false at
// first.
agent_query query(agent_method method) {
    agent_query q;
    q.method = method;
    q.address = "00:11:22:33:44:55";
    q.name = "HC-05";
    return q;
}

using action = agent_decision::action;

TEST(AgentPolicy, AnEmptyObjectGivesTheDefaults) {
    const agent_policy policy = parsed("{}");
    EXPECT_EQ(policy.capability, "NoInputNoOutput");
    // No value is a state of its own: the answer then depends on who started the pairing and on
    // pairable.
    EXPECT_FALSE(policy.just_works.has_value());
    EXPECT_EQ(policy.confirm, agent_rule::ask);
    EXPECT_EQ(policy.authorize, agent_rule::bonded);
    EXPECT_TRUE(policy.trust_after_pair);
    EXPECT_EQ(policy.ask_timeout, 30);
}

// Parsing goes on after a fault, and the faults come in the order of the keys. trust_after_pair is
// valid and so adds no line.
TEST(AgentPolicy, EveryErrorIsListedAndNothingIsKept) {
    agent_policy policy;
    std::vector<json_fault> errors;
    EXPECT_FALSE(agent_policy_parse(R"({"ask_timeout": 56, "pin": [], "passkey": {"a": "1234567"},
                                       "authorize": 3, "trust_after_pair": true, "x": null})",
                                    &policy, &errors));
    EXPECT_EQ(texts(errors), (std::vector<std::string>{
                                 "ask_timeout: must be a whole number of seconds from 1 to 55 (value \"56\")",
                                 "pin: must be an object of address or name pattern to code",
                                 "passkey[\"a\"]: a passkey is a whole number from 0 to 999999 (value \"1234567\")",
                                 "authorize: must be accept, ask, reject or bonded (value \"3\")",
                                 "x: unknown key",
                             }));
    // Still the default, not the refused 56.
    EXPECT_EQ(policy.ask_timeout, 30);
}

// The string "9" is refused too, although the number 9 would be in range: digits in quotes are not
// converted.
TEST(AgentPolicy, AFractionalOrNegativeTimeoutIsRefused) {
    for (const char* text : {R"({"ask_timeout": 2.5})", R"({"ask_timeout": -1})", R"({"ask_timeout": "9"})"}) {
        agent_policy policy;
        std::vector<json_fault> errors;
        EXPECT_FALSE(agent_policy_parse(text, &policy, &errors)) << text;
        EXPECT_EQ(errors.size(), 1u) << text;
    }
}

// The pattern stands first in the object and matches HC-05 as well, so "2222" can win only because
// an address key goes before a pattern.
TEST(AgentPolicy, CodesByAddressBeforePatternsWhateverTheOrder) {
    const agent_policy policy = parsed(R"({"pin": {"HC-*": "1111", "00:11:22:33:44:55": "2222"}})");
    agent_query q = query(agent_method::request_pin_code);
    q.pairable = true;
    EXPECT_EQ(agent_decide(policy, q).code, "2222");
    // Another last byte rules out the address key, which leaves HC-* to match the name.
    q.address = "00:11:22:33:44:56";
    EXPECT_EQ(agent_decide(policy, q).code, "1111");
    q.name = "JDY-31";
    EXPECT_EQ(agent_decide(policy, q).what, action::ask);
    q.name.clear();  // a nameless device matches no pattern, not even "*"
    EXPECT_EQ(agent_decide(parsed(R"({"pin": {"*": "1"}})"), q).what, action::ask);
}

// The key is lower case and the query upper case. The JSON number 7 comes back as the string "7",
// without padding to six digits.
TEST(AgentPolicy, AddressKeysCompareWithoutCase) {
    const agent_policy policy = parsed(R"({"passkey": {"aa:bb:cc:dd:ee:ff": 7}})");
    agent_query q = query(agent_method::request_passkey);
    // Without this the query would count as a peer's request while not pairable, and be rejected
    // before the code mattered.
    q.board_started = true;
    q.address = "AA:BB:CC:DD:EE:FF";
    const agent_decision decision = agent_decide(policy, q);
    EXPECT_EQ(decision.what, action::accept);
    EXPECT_EQ(decision.code, "7");
}

TEST(AgentPolicy, ThePairingsOwnCodeWinsOnlyForTheBoardsPairingAndWhenItFits) {
    const agent_policy policy = parsed(R"({"pin": {"HC-05": "1234"}, "passkey": {"HC-05": "1"}})");
    agent_query q = query(agent_method::request_pin_code);
    q.pairing_code = "0000";
    q.pairable = true;
    EXPECT_EQ(agent_decide(policy, q).code, "1234");  // a peer's request: not the board's code
    // Only this flag changes between the two checks, so it alone moves the answer from "1234" to
    // "0000".
    q.board_started = true;
    EXPECT_EQ(agent_decide(policy, q).code, "0000");
    q.method = agent_method::request_passkey;
    q.pairing_code = "abc";  // no passkey: the policy's then
    EXPECT_EQ(agent_decide(policy, q).code, "1");
}

// With just_works unset, either flag is enough to accept, and with neither the pairing is
// rejected. An explicit rule replaces this: the last check asks although the board started the
// pairing.
TEST(AgentPolicy, JustWorksByDefaultFollowsWhoStartedAndPairable) {
    const agent_policy policy;
    agent_query q = query(agent_method::request_authorization);
    EXPECT_EQ(agent_decide(policy, q).what, action::reject);
    q.pairable = true;
    EXPECT_EQ(agent_decide(policy, q).what, action::accept);
    q.pairable = false;
    q.board_started = true;
    EXPECT_EQ(agent_decide(policy, q).what, action::accept);
    EXPECT_EQ(agent_decide(parsed(R"({"just_works": "ask"})"), q).what, action::ask);
}

// Every rule here would accept, so a reject can come only from the pairable check, which must
// precede the rules.
TEST(AgentPolicy, APeersPairingWhileNotPairableIsRefusedWhateverTheRules) {
    const agent_policy policy = parsed(R"({"just_works": "accept", "confirm": "accept", "pin": {"*": "1"},
                                          "passkey": {"*": 1}, "authorize": "accept"})");
    for (agent_method method : {agent_method::request_pin_code, agent_method::request_passkey,
                                agent_method::request_confirmation, agent_method::request_authorization}) {
        agent_query q = query(method);
        EXPECT_EQ(agent_decide(policy, q).what, action::reject) << agent_method_name(method);
        q.pairable = true;
        EXPECT_EQ(agent_decide(policy, q).what, action::accept) << agent_method_name(method);
        // Taken back so that the last check rests on board_started alone.
        q.pairable = false;
        q.board_started = true;
        EXPECT_EQ(agent_decide(policy, q).what, action::accept) << agent_method_name(method);
    }
    // A service of a bonded peer is no pairing.
    EXPECT_EQ(agent_decide(policy, query(agent_method::authorize_service)).what, action::accept);
}

// Goes through all four combinations; only paired and trusted together are accepted, and the
// others are rejected rather than asked about.
TEST(AgentPolicy, BondedAuthorizesOnlyPairedAndTrustedPeers) {
    const agent_policy policy;
    agent_query q = query(agent_method::authorize_service);
    for (bool paired : {false, true})
        for (bool trusted : {false, true}) {
            q.paired = paired;
            q.trusted = trusted;
            EXPECT_EQ(agent_decide(policy, q).what, paired && trusted ? action::accept : action::reject);
        }
}

// A PIN has 1 to 16 bytes of valid UTF-8 without control characters; blanks and letters are
// allowed.
TEST(AgentPolicy, CodeChecks) {
    EXPECT_TRUE(agent_pin_valid("0000"));
    EXPECT_TRUE(agent_pin_valid("sixteen chars 16"));
    EXPECT_FALSE(agent_pin_valid(""));
    EXPECT_FALSE(agent_pin_valid("seventeen chars17"));
    EXPECT_FALSE(agent_pin_valid("12\n4"));
    // Not UTF-8: D-Bus could not carry it, GLib would send "[Invalid UTF-8]" instead.
    EXPECT_FALSE(agent_pin_valid("\xff\xfe" "12"));
    // 0xc3 opens a two-byte sequence, but "(" is no continuation byte; in the next check the
    // string ends before one comes.
    EXPECT_FALSE(agent_pin_valid("\xc3(12"));
    EXPECT_FALSE(agent_pin_valid("12\xc3"));
    // The literal is split because a hex escape takes every hex digit that follows, and would
    // swallow the "12".
    EXPECT_FALSE(agent_pin_valid("\xc2\x9b" "12"));  // U+009B, a control character
    EXPECT_TRUE(agent_pin_valid("caf\xc3\xa9"));
    // Only nine characters, but 8 * 2 + 1 bytes: the limit counts bytes, not characters.
    EXPECT_FALSE(agent_pin_valid("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" "1"));  // 17 bytes
    // Leading zeros are fine; the range ends at 999999, and "12a" fails because of its letter.
    EXPECT_TRUE(agent_passkey_valid("000000"));
    EXPECT_TRUE(agent_passkey_valid("999999"));
    EXPECT_FALSE(agent_passkey_valid("1000000"));
    EXPECT_FALSE(agent_passkey_valid("12a"));
}

}  // namespace
