// The bridge's settings. The file is "key = value" lines; every fault in it and in the options
// is listed before the bridge gives up, so one run shows everything to mend.
#include "mqtt/bridge_config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <glib.h>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

#ifndef HALYARD_VERSION
// Fallback when the build defines no version; --version then prints "halyard-mqtt unknown".
#define HALYARD_VERSION "unknown"
#endif

namespace {

// A setter returns an empty text or what is wrong with the value.
using setter = std::function<std::string(bridge_config*, const std::string&)>;

// Takes bare decimal digits only: a sign, a blank or a trailing letter fails, while leading zeros
// pass ("007" is 7). Callers that allow a minus sign strip it first, as mirror-min-rssi does.
bool parse_number(const std::string& text, long low, long high, long* value) {
    // Nine digits stay below 2^31, so strtol cannot overflow even where long has 32 bits, and
    // errno need not be looked at.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    *value = strtol(text.c_str(), nullptr, 10);
    // The number is already stored when it is out of range, so callers must go by the return value
    // and not by *value.
    return *value >= low && *value <= high;
}

std::string number_setter(const std::string& text, long low, long high, long* value) {
    if (parse_number(text, low, high, value)) return "";
    return "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

// MQTT carries topics, client ids and user names as UTF-8 and refuses anything else: a value
// that is not UTF-8 is a fault of the configuration, found before the client is made.
bool is_utf8(const std::string& text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

// A setter of a whole number from low to high.
template <typename T>
setter number_field(long low, long high, T bridge_config::*field) {
    // The captures are copies because the returned setter lives on in the static table of
    // setters(), long after low, high and field have gone out of scope.
    return [=](bridge_config* config, const std::string& value) {
        long number = 0;
        // The number goes through a local long, so a refused value leaves the setting as it was.
        // The cast to the field's type loses nothing as long as the table's ranges fit that type.
        std::string fault = number_setter(value, low, high, &number);
        if (fault.empty()) config->*field = static_cast<T>(number);
        return fault;
    };
}

// The bytes are read as unsigned char: with a signed char the bytes of UTF-8 letters (0x80 and up)
// would be negative, compare below 0x20 and be refused as control bytes.
bool has_control_byte(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Splits HOST, HOST:PORT, [IPv6] or [IPv6]:PORT. Nothing is stored until both parts have passed,
// so a faulty value leaves host and port unchanged. The host is not looked up here, only its form
// is checked.
std::string set_broker(bridge_config* config, const std::string& value) {
    std::string host = value;
    std::string port;
    if (!value.empty() && value[0] == '[') {  // [IPv6]:PORT
        const size_t close = value.find(']');
        if (close == std::string::npos) return "an IPv6 address needs its closing ']'";
        // For "[::1]:8883" the bracket closes at index 4: the host is the 3 characters from index
        // 1, "::1", and the port is the text from index 6, "8883".
        host = value.substr(1, close - 1);
        if (close + 1 < value.size()) {
            if (value[close + 1] != ':') return "expected ':PORT' after ']'";
            port = value.substr(close + 2);
            if (port.empty()) return "the port is missing after ':'";
        }
    } else if (const size_t colon = value.rfind(':'); colon != std::string::npos) {
        // More than one colon without brackets is ambiguous: in "fe80::1" the last part could be a
        // port or a piece of the address, so it is refused rather than guessed.
        if (value.find(':') != colon) return "write an IPv6 address as [ADDRESS]:PORT";
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
        if (port.empty()) return "the port is missing after ':'";
    }
    if (host.empty()) return "the host is missing";
    if (has_control_byte(host) || host.find(' ') != std::string::npos) return "not a host name";
    long number = 0;
    // Without a port, number stays 0, which bridge_config_check later replaces with the default
    // for plain or TLS connections. A written port of 0 is refused, so 0 can only mean "not
    // given".
    if (!port.empty() && !parse_number(port, 1, 65535, &number)) return "the port must be from 1 to 65535";
    config->broker_host = host;
    config->broker_port = static_cast<int>(number);
    return "";
}

std::string set_board(bridge_config* config, const std::string& value) {
    // bridge_topic_level_ok would refuse bad UTF-8 too; testing it first gives the message that
    // names the real cause.
    if (!is_utf8(value)) return "must be valid UTF-8";
    if (!bridge_topic_level_ok(value)) return "must be one topic level: not empty, without '/', '+', '#'";
    config->board = value;
    return "";
}

// A prefix may have levels of its own ("site/halyard"), none of them empty.
std::string topic_levels_fault(const std::string& value) {
    if (!is_utf8(value)) return "must be valid UTF-8";
    std::stringstream levels(value);
    std::string level;
    bool any = false;
    // An empty level in front or in the middle ("/a", "a//b") comes out of getline as an empty
    // string and is refused by the level check.
    while (std::getline(levels, level, '/')) {
        if (!bridge_topic_level_ok(level)) return "must be topic levels: none empty, without '+', '#'";
        any = true;
    }
    // getline yields no last empty part, so "a/b/" passes the loop as "a" and "b"; the trailing
    // slash has to be tested here. An empty value leaves any false, which also keeps back() from
    // being called on an empty string.
    if (!any || value.back() == '/') return "must be topic levels: none empty, without '+', '#'";
    return "";
}

std::string set_prefix(bridge_config* config, const std::string& value) {
    std::string fault = topic_levels_fault(value);
    if (fault.empty()) config->prefix = value;
    return fault;
}

// Checks the form only; whether the path exists is left to set_readable, so a socket that is not
// there yet is no fault of the configuration.
std::string set_path(std::string* field, const std::string& value) {
    if (value.empty() || value[0] != '/') return "must be an absolute path";
    *field = value;
    return "";
}

// A file the bridge must read at start-up: checked now, so a typo is found with the others.
std::string set_readable(std::string* field, const std::string& value) {
    if (std::string fault = set_path(field, value); !fault.empty()) return fault;
    if (access(value.c_str(), R_OK) != 0) return std::string("cannot be read: ") + strerror(errno);
    return "";
}

// The words are matched exactly, in lower case; for anything else the field keeps its value.
std::string set_bool(bool* field, const std::string& value) {
    if (value == "yes" || value == "true" || value == "on") {
        *field = true;
    } else if (value == "no" || value == "false" || value == "off") {
        *field = false;
    } else {
        return "must be yes or no";
    }
    return "";
}

// Splits at white space and then at commas, so "a, b" and "a b" and "a,,b" all give the two kinds
// a and b. The list is emptied first, so the value replaces it and does not add to it.
std::string set_events(bridge_config* config, const std::string& value) {
    config->events.clear();
    std::string word;
    std::stringstream words(value);
    while (words >> word) {
        std::stringstream parts(word);
        std::string kind;
        while (std::getline(parts, kind, ',')) {
            if (kind.empty()) continue;
            // '*' is not among the characters the level check refuses, which is how patterns such
            // as spp-* get through.
            if (!bridge_topic_level_ok(kind) && kind != "*")
                return "'" + kind + "' is not an event kind or a pattern such as spp-*";
            config->events.push_back(kind);
        }
    }
    // An empty list means every kind, so a value such as "," must be a fault: accepted, it would
    // turn into the widest choice.
    if (config->events.empty()) return "names no kind (leave the key out for every kind)";
    return "";
}

// One table serves the file and the command line, so both apply the same checks. It is built at
// the first call. Each key that option_keys in bridge_config_load maps to must exist here, because
// the lookup there uses at().
const std::map<std::string, setter>& setters() {
    static const std::map<std::string, setter> table = {
        {"broker", set_broker},
        {"board", set_board},
        {"prefix", set_prefix},
        {"api-socket", [](bridge_config* c, const std::string& v) { return set_path(&c->api_socket, v); }},
        {"client-id",
         [](bridge_config* c, const std::string& v) -> std::string {
             // The limit counts bytes, not characters: a letter that takes two bytes in UTF-8
             // counts twice.
             if (v.empty() || v.size() > 128 || has_control_byte(v)) return "must be 1 to 128 printable bytes";
             if (!is_utf8(v)) return "must be valid UTF-8";
             c->client_id = v;
             return "";
         }},
        {"keepalive", number_field(5, 3600, &bridge_config::keepalive)},
        {"qos", number_field(0, 2, &bridge_config::qos)},
        {"events", set_events},
        {"ha-discovery", [](bridge_config* c, const std::string& v) { return set_bool(&c->ha_discovery, v); }},
        {"ha-prefix",
         [](bridge_config* c, const std::string& v) {
             std::string fault = topic_levels_fault(v);
             if (fault.empty()) c->ha_prefix = v;
             return fault;
         }},
        {"tls", [](bridge_config* c, const std::string& v) { return set_bool(&c->tls, v); }},
        {"tls-ca-file", [](bridge_config* c, const std::string& v) { return set_readable(&c->tls_ca_file, v); }},
        {"tls-cert-file",
         [](bridge_config* c, const std::string& v) { return set_readable(&c->tls_cert_file, v); }},
        {"tls-key-file", [](bridge_config* c, const std::string& v) { return set_readable(&c->tls_key_file, v); }},
        {"username",
         [](bridge_config* c, const std::string& v) -> std::string {
             if (v.empty() || has_control_byte(v)) return "must be printable and not empty";
             if (!is_utf8(v)) return "must be valid UTF-8";
             c->username = v;
             return "";
         }},
        {"password-file",
         [](bridge_config* c, const std::string& v) { return set_readable(&c->password_file, v); }},
        {"queue-limit", number_field(1, 1000000, &bridge_config::queue_limit)},
        {"mirror",
         [](bridge_config* c, const std::string& v) -> std::string {
             static const std::map<std::string, bridge_config::mirror_scope> scopes = {
                 {"all", bridge_config::mirror_scope::all},
                 {"paired", bridge_config::mirror_scope::paired},
                 {"kept", bridge_config::mirror_scope::kept},
                 {"none", bridge_config::mirror_scope::none}};
             const auto found = scopes.find(v);
             if (found == scopes.end()) return "must be all, paired, kept or none";
             c->mirror = found->second;
             return "";
         }},
        {"mirror-min-rssi",
         [](bridge_config* c, const std::string& v) -> std::string {
             // dBm are negative: "-80".
             long n = 0;
             // The sign is taken off before parse_number, which knows digits only: "-80" is parsed
             // as 80 and stored as -80. "-" alone leaves an empty text and fails.
             const bool negative = !v.empty() && v[0] == '-';
             // The range 0 to 127 is for the digits; without a sign the limit is tighter, so "15"
             // passes and "30" is refused.
             if (!parse_number(negative ? v.substr(1) : v, 0, 127, &n) || (!negative && n > 20))
                 return "must be a whole number of dBm from -127 to 20";
             c->mirror_min_rssi = static_cast<int>(negative ? -n : n);
             // The default is -127 as well, so the number alone cannot tell whether a limit was
             // asked for; this flag does.
             c->mirror_min_rssi_set = true;
             return "";
         }},
        {"mirror-interval", number_field(0, 3600, &bridge_config::mirror_interval_s)},
        {"workers", number_field(1, 12, &bridge_config::workers)},
    };
    return table;
}

// '\r' counts as blank, so a file with CRLF line ends reads the same as one with LF.
std::string trim(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) return "";
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// The defaults in this text are repeated by hand from bridge_config and bridge_config_check; a
// change there needs one here.
void print_help() {
    printf("Usage: halyard-mqtt [options]\n"
           "Drives halyard through an MQTT broker: commands on PREFIX/BOARD/cmd, replies on\n"
           "PREFIX/BOARD/reply/ID, events on PREFIX/BOARD/event/KIND, retained state and status.\n"
           "Options (each overrides the configuration file):\n"
           "  --broker HOST[:PORT]   the broker (default localhost:1883, 8883 with TLS)\n"
           "  --board ID             this board's topic level (default: the host name)\n"
           "  --prefix PREFIX        the topics' prefix (default halyard)\n"
           "  --api-socket PATH      halyard's scripting socket (default $HALYARD_API_SOCKET\n"
           "                         or /run/halyard/api.sock)\n"
           "  --keepalive SECONDS    MQTT keepalive (default 10)\n"
           "  --config FILE          the configuration file (keys: docs/mqtt.md)\n"
           "  -h, --help             this text\n"
           "      --version          the version\n"
           "Exit status: 0 after SIGTERM or SIGINT, 1 when the bridge cannot start, 2 for a\n"
           "fault in the options or the configuration file (every fault is listed).\n");
}

}  // namespace

// The 256 limit is in bytes. The wildcards '+' and '#' and the separator '/' would change the
// meaning of a topic built from this level.
bool bridge_topic_level_ok(const std::string& level) {
    if (level.empty() || level.size() > 256 || !is_utf8(level)) return false;
    for (unsigned char c : level)
        if (c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// A faulty line is reported and skipped, and reading goes on, so config may be partly filled when
// errors is not empty.
void bridge_config_parse(const std::string& text, const std::string& name, bridge_config* config,
                         std::vector<std::string>* errors) {
    std::stringstream lines(text);
    std::string line;
    std::set<std::string> seen;
    // The number grows in the loop header, so blank lines, comments and lines skipped by continue
    // are counted too and the message points at the right line.
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string where = name + ":" + std::to_string(number) + ": ";
        const std::string content = trim(line);
        // '#' starts a comment only as the first character after blanks; later in a line it
        // belongs to the value.
        if (content.empty() || content[0] == '#') continue;
        // Split at the first '=', so a value may hold more of them: "username = a=b" gives "a=b".
        const size_t equals = content.find('=');
        if (equals == std::string::npos) {
            errors->push_back(where + "expected 'key = value'");
            continue;
        }
        const std::string key = trim(content.substr(0, equals));
        const std::string value = trim(content.substr(equals + 1));
        const auto found = setters().find(key);
        if (found == setters().end()) {
            errors->push_back(where + "unknown key '" + key + "'");
            continue;
        }
        // The key is noted before its value is checked, so a second line is reported even if the
        // first was faulty, and it never replaces the first.
        if (!seen.insert(key).second) {
            errors->push_back(where + "'" + key + "' given twice");
            continue;
        }
        if (std::string fault = found->second(config, value); !fault.empty())
            errors->push_back(where + key + ": " + fault);
    }
}

// Runs once after the file and the options, since it fills defaults that depend on other settings.
// The order matters: tls is settled before the port, and board before the client id.
void bridge_config_check(bridge_config* config, std::vector<std::string>* errors) {
    const std::string where = config->config_file.empty() ? "" : config->config_file + ": ";
    // The two are unequal exactly when one of the pair is given and the other is not.
    if (config->tls_cert_file.empty() != config->tls_key_file.empty())
        errors->push_back(where + "tls-cert-file and tls-key-file go together");
    // Naming a CA or a certificate file turns TLS on, even when the tls key is absent or says no.
    if (!config->tls_ca_file.empty() || !config->tls_cert_file.empty()) config->tls = true;
    if (!config->password_file.empty() && config->username.empty())
        errors->push_back(where + "password-file needs a username");
    if (config->board.empty()) {
        // The buffer starts zeroed and gethostname is told it is one byte shorter, so the name
        // ends in a zero byte even if it was cut.
        char host[HOST_NAME_MAX + 1] = {};
        if (gethostname(host, sizeof host - 1) != 0 || !bridge_topic_level_ok(host))
            errors->push_back(where + "the host name is no topic level: set board");
        else
            config->board = host;
    }
    if (config->api_socket.empty()) {
        const char* from_environment = getenv("HALYARD_API_SOCKET");
        // A variable that is set but empty counts as not set.
        config->api_socket = from_environment && *from_environment ? from_environment : "/run/halyard/api.sock";
    }
    if (config->broker_port == 0) config->broker_port = config->tls ? 8883 : 1883;
    if (config->client_id.empty()) config->client_id = "halyard-mqtt-" + config->board;
}

// Only the line end is removed; blanks around the password are part of it. An empty file gives an
// empty password and still returns true.
bool bridge_read_password(const std::string& path, std::string* password, std::string* error) {
    std::ifstream file(path);
    if (!file) {
        *error = "cannot read the password file " + path + ": " + strerror(errno);
        return false;
    }
    std::getline(file, *password);
    if (!password->empty() && password->back() == '\r') password->pop_back();
    return true;
}

// Options are collected first and applied after the file, so they win wherever --config stands on
// the command line.
int bridge_config_load(int argc, char** argv, bridge_config* config) {
    std::vector<std::string> errors;
    std::vector<std::pair<std::string, std::string>> overrides;  // key, value: applied after the file
    static const std::map<std::string, std::string> option_keys = {
        {"--broker", "broker"}, {"--board", "board"}, {"--prefix", "prefix"},
        {"--api-socket", "api-socket"}, {"--keepalive", "keepalive"}, {"--config", ""},
    };
    std::string config_file;
    for (int index = 1; index < argc; ++index) {
        std::string arg = argv[index];
        // Help and version return at once, before any file is read and without printing faults
        // found in earlier arguments.
        if (arg == "-h" || arg == "--help") {
            print_help();
            return 0;
        }
        if (arg == "--version") {
            printf("halyard-mqtt %s\n", HALYARD_VERSION);
            return 0;
        }
        std::string value;
        bool has_value = false;
        // "--board=lab" becomes "--board" and "lab". has_value keeps "--board=" from taking the
        // next argument: its empty value goes to the setter, which refuses it.
        if (const size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            has_value = true;
        }
        const auto found = option_keys.find(arg);
        if (found == option_keys.end()) {
            errors.push_back((arg[0] == '-' ? "unknown option: " : "unexpected argument: ") + arg);
            continue;
        }
        if (!has_value) {
            if (index + 1 >= argc) {
                errors.push_back("option " + arg + " needs a value");
                continue;
            }
            value = argv[++index];
        }
        // The empty key marks --config, which is no setting of its own; if it is given twice, the
        // last one counts.
        if (found->second.empty())
            config_file = value;
        else
            overrides.emplace_back(found->second, value);
    }
    if (!config_file.empty()) {
        config->config_file = config_file;
        std::ifstream file(config_file);
        if (!file) {
            errors.push_back(config_file + ": cannot be read: " + strerror(errno));
        } else {
            std::stringstream text;
            text << file.rdbuf();
            bridge_config_parse(text.str(), config_file, config, &errors);
        }
    }
    // These bypass the "given twice" check, so an option may repeat a key of the file, and of two
    // equal options the last one stays.
    for (const auto& [key, value] : overrides)
        if (std::string fault = setters().at(key)(config, value); !fault.empty())
            errors.push_back("option --" + key + ": " + fault);
    // Called even when faults are already known, so those between settings appear in the same
    // list.
    bridge_config_check(config, &errors);
    if (errors.empty()) return -1;
    for (const std::string& error : errors) fprintf(stderr, "halyard-mqtt: %s\n", error.c_str());
    fprintf(stderr, "halyard-mqtt: %zu error%s, not started\n", errors.size(), errors.size() == 1 ? "" : "s");
    return BRIDGE_EXIT_CONFIG;
}
