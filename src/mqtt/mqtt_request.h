// A request that arrived on PREFIX/BOARD/cmd, and the reply message built for it.
#pragma once

#include <json-glib/json-glib.h>
#include <string>
#include <vector>

#include "mqtt/api_client.h"

// Owns a JsonNode (null for none).
struct json_node_ptr {
    JsonNode* node = nullptr;
    json_node_ptr() = default;
    explicit json_node_ptr(JsonNode* owned) : node(owned) {}
    json_node_ptr(const json_node_ptr& other) : node(other.node ? json_node_copy(other.node) : nullptr) {}
    json_node_ptr& operator=(json_node_ptr other) {
        std::swap(node, other.node);
        return *this;
    }
    ~json_node_ptr() {
        if (node) json_node_unref(node);
    }
};

constexpr size_t MQTT_REQUEST_MAX = 65536;
// The Maximum Packet Size the bridge announces to the broker: a request of MQTT_REQUEST_MAX
// bytes with room for its topic and properties (a response topic, correlation data). A longer
// request is read only for its id, so that its refusal reaches reply/ID.
constexpr size_t MQTT_PACKET_MAX = 2 * MQTT_REQUEST_MAX + 4096;

struct mqtt_request {
    json_node_ptr id;     // as the request gave it
    std::string id_text;  // its topic level: the string, or the integer's digits
    std::string cmd;
    std::vector<std::string> args;
    std::string device;
    int timeout = 30;
    bool timeout_given = false;  // else the daemon applies its own default for the command
    std::string queue;  // empty: runs beside every other request
    // MQTT 5: where a second copy of the reply goes, with this correlation data.
    std::string response_topic;
    std::string correlation;
};

// Reads a request's JSON. Returns false with `fault` set when it is refused; `request->id`
// and `id_text` are set whenever the id could be read, so the refusal goes to reply/ID.
bool mqtt_request_parse(const char* payload, size_t length, mqtt_request* request, std::string* fault);

// Whether the bridge may publish a reply on an MQTT 5 response topic. `board_root` is
// "PREFIX/BOARD/": of the board's own tree only its reply/ space may be named, so that a
// requester allowed to write cmd alone cannot make the bridge publish its status or events.
bool mqtt_response_topic_allowed(const std::string& topic, const std::string& board_root);

// The protocol's request line for it (LF included).
std::string mqtt_request_line(const mqtt_request& request);

// How long the bridge waits for the daemon's result, as skiff does: the request's time-out, or
// without one the command's default (pair's covers the agent's longest questions and BlueZ's
// own wait), and then a grace for the daemon's own result, which says more than the bridge's.
int mqtt_request_wait_s(const mqtt_request& request);

// {"id": ..., "records": [...], "messages": [...], "result": {...}}: the daemon's records and
// result passed through as it sent them; a result the bridge makes itself has the daemon's form.
std::string mqtt_reply_json(const JsonNode* id, const api_reply& reply, const std::string& cmd);

// The reply to a refused request: status 64 and the reason.
std::string mqtt_refusal_json(const JsonNode* id, const std::string& cmd, const std::string& fault);
