/*
 * Turns the text of a scripting request into checked values: a whole line into an api_request, and
 * single words into attribute bytes or a request id. The line parser walks the blank-separated
 * fields once from left to right, and the first fault ends the walk with a reason in `error`.
 * Client text quoted in those reasons goes through api_echo, which bounds and escapes it. The
 * parsers share no state and write only to what the caller passes in, which may be partly filled
 * when they return false.
 */
#include "api/api_request.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <glib.h>

#include "bus/remote_text.h"
#include "common/identifiers.h"
#include "common/percent_encoding.h"

namespace {

// At most nine digits, so the largest value, 999999999, still fits an int and atoi cannot
// overflow. Signs and blanks fail the digit check; "0" fails the last test.
bool parse_timeout(const std::string& text, int* seconds) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    *seconds = std::atoi(text.c_str());
    return *seconds > 0;
}

}  // namespace

// The limit counts bytes before escaping, so the cut never splits an escape sequence.
std::string api_echo(const std::string& text, size_t limit) {
    return escape_remote_text(text.data(), std::min(text.size(), limit));
}

bool api_parse_request(const std::string& line, api_request* request, std::string* error) {
    *request = api_request{};
    if (line.size() > API_REQUEST_MAX) {
        *error = "request longer than " + std::to_string(API_REQUEST_MAX) + " bytes";
        return false;
    }
    bool have_version = false, have_cmd = false, have_device = false, have_format = false,
         have_timeout = false, have_progress = false, have_decoded = false;
    size_t start = 0;
    // A trailing blank leaves `start` equal to the size, where find and substr are still valid and
    // give one last empty field.
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        const std::string field = line.substr(start, end - start);
        start = end + 1;
        // Leading, doubled and trailing blanks give empty fields, which are no error.
        if (field.empty()) {
            if (end == line.size()) break;
            continue;
        }
        // Only the first equals sign splits: "arg=a=b" has the name "arg" and the raw value "a=b".
        const size_t equals = field.find('=');
        if (equals == std::string::npos) {
            *error = "field without a value: " + api_echo(field, 40);
            return false;
        }
        const std::string name = field.substr(0, equals);
        std::string value;
        // Decoding comes after the split at blanks, so an encoded blank (%20) stays inside its
        // value.
        if (!percent_decode(field.substr(equals + 1), &value)) {
            *error = "badly encoded value of field " + api_echo(name, 40);
            return false;
        }
        // Checked before any other field is interpreted, so none is read under an unknown version.
        if (!have_version && name != "v") {
            *error = "the first field must be v=" + std::to_string(API_VERSION);
            return false;
        }
        // True on the first use, which it also marks. A flag is needed because an empty value, as
        // in "device=", would not show that the field was there.
        auto once = [&](bool* seen) {
            if (*seen) *error = "field " + api_echo(name, 40) + " given twice";
            return !*seen && (*seen = true);
        };
        if (name == "v") {
            if (have_version) {
                *error = "field v given twice";
                return false;
            }
            have_version = true;
            if (value != std::to_string(API_VERSION)) {
                *error = "unsupported protocol version " + api_echo(value, 20);
                return false;
            }
        } else if (name == "cmd") {
            if (!once(&have_cmd)) return false;
            request->cmd = value;
        } else if (name == "arg") {
            // May repeat; the order on the line is the order of the arguments.
            request->args.push_back(value);
        } else if (name == "device") {
            if (!once(&have_device)) return false;
            request->device = value;
        } else if (name == "format") {
            if (!once(&have_format)) return false;
            if (value != "json" && value != "text") {
                *error = "format must be json or text";
                return false;
            }
            request->json = value == "json";
        } else if (name == "timeout") {
            if (!once(&have_timeout)) return false;
            request->timeout_given = true;
            if (!parse_timeout(value, &request->timeout)) {
                *error = "timeout must be a whole number of seconds above 0";
                return false;
            }
        } else if (name == "progress") {
            if (!once(&have_progress)) return false;
            request->progress_given = true;
            if (value != "0" && value != "1") {
                *error = "progress must be 0 or 1";
                return false;
            }
            request->progress = value == "1";
        } else if (name == "decoded") {
            if (!once(&have_decoded)) return false;
            if (value != "0" && value != "1") {
                *error = "decoded must be 0 or 1";
                return false;
            }
            request->decoded = value == "1";
        } else if (name == "kind") {
            request->kinds.push_back(value);
        } else if (name == "match") {
            request->matches.push_back(value);
        } else {
            *error = "unknown field " + api_echo(name, 40);
            return false;
        }
    }
    // Reached only when the line held nothing but blanks, since any other first field has already
    // been refused.
    if (!have_version) {
        *error = "empty request";
        return false;
    }
    // Catches both a missing field and an empty "cmd=".
    if (request->cmd.empty()) {
        *error = "no cmd field";
        return false;
    }
    return true;
}

bool api_parse_value(const std::string& word, std::vector<uint8_t>* bytes, std::string* error) {
    bytes->clear();
    const bt_value_spelling spelling = bt_value_split(word);
    const std::string too_long = "value longer than " + std::to_string(API_VALUE_MAX) + " bytes";
    if (spelling.hex) {
        // An odd count is named as such before the length, a bad digit after it.
        if (spelling.body.size() % 2 == 0 && spelling.body.size() / 2 > API_VALUE_MAX) {
            *error = too_long;
            return false;
        }
        return bt_hex_decode(spelling.body, bytes, error);
    }
    // The extra one is the closing zero byte: 511 bytes of text fit, 512 do not.
    if (spelling.body.size() + 1 > API_VALUE_MAX) {
        *error = too_long;
        return false;
    }
    bytes->assign(spelling.body.begin(), spelling.body.end());
    bytes->push_back(0);
    return true;
}

// Eighteen digits stay far below the 64-bit limit, so the conversion cannot overflow. Leading
// zeros are accepted: "007" gives 7.
bool api_parse_id(const std::string& word, uint64_t* id) {
    if (word.empty() || word.size() > 18) return false;
    for (char c : word)
        if (c < '0' || c > '9') return false;
    *id = g_ascii_strtoull(word.c_str(), nullptr, 10);
    return *id > 0;
}
