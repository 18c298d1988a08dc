// halyard-mqtt's settings: its command line and its configuration file, checked whole.
#pragma once

#include <string>
#include <vector>

struct bridge_config {
    std::string broker_host = "localhost";
    int broker_port = 0;  // 0: 1883, or 8883 with TLS
    std::string board;    // empty: the host name
    std::string prefix = "halyard";
    std::string api_socket;  // empty: $HALYARD_API_SOCKET, else /run/halyard/api.sock
    std::string client_id;   // empty: "halyard-mqtt-" and the board
    int keepalive = 10;
    int qos = 1;
    std::vector<std::string> events;  // kinds and "prefix*" patterns; empty: every kind
    bool tls = false;
    std::string tls_ca_file;
    std::string tls_cert_file;
    std::string tls_key_file;
    std::string username;
    std::string password_file;
    size_t queue_limit = 16384;  // events held while the broker is away
    int workers = 4;             // commands run at once (each in its own connection)
    bool ha_discovery = false;   // announce the board and its sensors to Home Assistant
    std::string ha_prefix = "homeassistant";  // Home Assistant's discovery prefix
    // Which devices have a retained state/devices/ADDR topic.
    enum class mirror_scope { all, paired, kept, none };
    mirror_scope mirror = mirror_scope::all;
    bool mirror_min_rssi_set = false;
    int mirror_min_rssi = -127;  // dBm: devices heard weaker (or not heard) are left out
    int mirror_interval_s = 5;   // a device's topic is published at most once in this time
    std::string config_file;     // where the settings came from, for messages
};

constexpr int BRIDGE_EXIT_CONFIG = 2;

// Reads the options and the file that --config names; an option overrides the file. Returns
// -1 when the bridge should run, otherwise the exit status (0 after --help or --version,
// BRIDGE_EXIT_CONFIG after every error was printed on standard error).
int bridge_config_load(int argc, char** argv, bridge_config* config);

// The file's text checked into `config`; every fault is appended to `errors` as "FILE:LINE: ...".
void bridge_config_parse(const std::string& text, const std::string& name, bridge_config* config,
                         std::vector<std::string>* errors);

// Checks that need every setting at once (TLS files given in pairs, topics that are valid).
void bridge_config_check(bridge_config* config, std::vector<std::string>* errors);

// Reads the password file's first line (without its line end) into `password`.
bool bridge_read_password(const std::string& path, std::string* password, std::string* error);

// The topic level check: non-empty, no '/', '+', '#', no control bytes.
bool bridge_topic_level_ok(const std::string& level);
