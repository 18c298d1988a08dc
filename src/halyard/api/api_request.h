// The request line of the scripting protocol: named, percent-encoded fields, and the value
// arguments (text or hex) that the GATT commands accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr int API_VERSION = 1;
inline constexpr size_t API_REQUEST_MAX = 16384;  // bytes of one request line, LF excluded
inline constexpr size_t API_VALUE_MAX = 512;      // bytes of one attribute value
inline constexpr int API_DEFAULT_TIMEOUT = 30;    // seconds

struct catch_up_ticket;

struct api_request {
    std::string cmd;
    std::vector<std::string> args;
    std::string device;  // empty: not given
    bool json = true;
    bool progress = false;
    bool progress_given = false;        // the streams refuse the field, even "progress=0"
    int timeout = API_DEFAULT_TIMEOUT;  // seconds a command may wait for its turn
    bool timeout_given = false;         // a wait without one waits for ever
    std::vector<std::string> kinds;     // stream requests
    std::vector<std::string> matches;   // stream requests
    bool decoded = false;               // adverts and device records with their decoded form
    // Not on the line: the barrier started as the connection was taken, for a command answered
    // from the daemon's copy of BlueZ's objects (null: none started).
    std::shared_ptr<catch_up_ticket> catch_up;
};

// Request text repeated in a reply or on the log: at most `limit` bytes of it, escaped as remote
// text is, so that it can neither end a line nor carry bytes that are not UTF-8.
std::string api_echo(const std::string& text, size_t limit = 64);

// Parses one request line (without its LF). On failure returns false with a readable reason.
// The fields are blank-separated name=value pairs, "v=1" first, each value percent-encoded.
bool api_parse_request(const std::string& line, api_request* request, std::string* error);

// An attribute value argument: "0x0102" or "hex:0102" give exactly those bytes; "text:abc"
// and any other word give the text and one zero byte, as the command socket sends it. At
// most API_VALUE_MAX bytes. Returns false with a reason for a malformed or too long value.
bool api_parse_value(const std::string& word, std::vector<uint8_t>* bytes, std::string* error);

// The id of an open request that a reply names (agent-reply, gatt-reply): decimal digits, at
// most 18, above 0.
bool api_parse_id(const std::string& word, uint64_t* id);
