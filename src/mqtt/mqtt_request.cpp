// Requests are JSON (the strict reader of src/common reads them); the bridge only checks their shape and turns them
// into the protocol's request line. The daemon judges the command itself.
#include "mqtt/mqtt_request.h"

#include <cstring>
#include <set>

#include "common/command_table.h"
#include "common/json_reader.h"
#include "mqtt/bridge_config.h"

namespace {

// Upper bound for a request's "timeout", in seconds; it is far inside the range of int, so a value
// that passes the check can be narrowed without loss.
constexpr int TIMEOUT_MAX = 86400;

// A text of the request: a JSON string, or an integer written out.
bool scalar_text(JsonNode* node, std::string* text) {
    // Objects, arrays and JSON null are not values and stop here. Booleans and fractions get past
    // this line but match neither type below, so they end at the final false.
    if (!JSON_NODE_HOLDS_VALUE(node)) return false;
    const GType type = json_node_get_value_type(node);
    if (type == G_TYPE_STRING) {
        *text = json_node_get_string(node);
        return true;
    }
    // The integer 7 and the string "7" give the same text, so a caller cannot tell from it which
    // one was sent.
    if (type == G_TYPE_INT64) {
        *text = std::to_string(json_node_get_int(node));
        return true;
    }
    return false;
}

// The command word, read before anything else is judged, so that every refusal names it.
void read_cmd_word(JsonObject* object, mqtt_request* request) {
    // A missing or non-string cmd is no fault here: request->cmd is left as it was, and
    // mqtt_request_parse refuses it later.
    JsonNode* cmd = json_object_get_member(object, "cmd");
    if (cmd && JSON_NODE_HOLDS_VALUE(cmd) && json_node_get_value_type(cmd) == G_TYPE_STRING)
        request->cmd = json_node_get_string(cmd);
}

// Sets both id and id_text or neither. The text has to serve as one topic level, and the limit of
// 128 counts bytes, not characters.
bool read_id(JsonObject* object, mqtt_request* request) {
    JsonNode* id = json_object_get_member(object, "id");
    std::string text;
    if (!id || !scalar_text(id, &text) || !bridge_topic_level_ok(text) || text.size() > 128) return false;
    // A copy, because the original node belongs to the parsed document, which is gone when
    // mqtt_request_parse returns. It keeps its JSON type: an id of 7 is answered as the number 7,
    // while id_text holds "7".
    request->id = json_node_ptr(json_node_copy(id));
    request->id_text = text;
    return true;
}

// For lines that came from the daemon. An empty line or one that does not parse gives a
// json_node_ptr without a node, which callers must test for. The root is copied because the parser
// that owns it is freed on return.
json_node_ptr parse_payload(const std::string& payload) {
    g_autoptr(JsonParser) parser = json_parser_new_immutable();
    if (payload.empty() || !json_parser_load_from_data(parser, payload.data(), static_cast<gssize>(payload.size()), nullptr))
        return {};
    JsonNode* root = json_parser_get_root(parser);
    return json_node_ptr(root ? json_node_copy(root) : nullptr);
}

// A result made by the bridge, in the daemon's form: kind, status, result text, cmd (when the
// request had one), and the message every failed result carries (here the same text).
JsonNode* own_result(int status, const std::string& text, const std::string& cmd) {
    // The node returned belongs to the caller; both callers hand it straight to
    // json_builder_add_value, which takes it over.
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "kind");
    json_builder_add_string_value(builder, "result");
    json_builder_set_member_name(builder, "status");
    json_builder_add_int_value(builder, status);
    json_builder_set_member_name(builder, "result");
    json_builder_add_string_value(builder, text.c_str());
    if (!cmd.empty()) {
        json_builder_set_member_name(builder, "cmd");
        json_builder_add_string_value(builder, cmd.c_str());
    }
    if (status != 0) {
        json_builder_set_member_name(builder, "message");
        json_builder_add_string_value(builder, text.c_str());
    }
    json_builder_end_object(builder);
    return json_builder_get_root(builder);
}

// A request refused before its id could be read has no node here, and its reply then says "id":
// null. The builder takes ownership of what it is given, so the caller's node is copied.
void add_id(JsonBuilder* builder, const JsonNode* id) {
    json_builder_set_member_name(builder, "id");
    if (id)
        json_builder_add_value(builder, json_node_copy(const_cast<JsonNode*>(id)));
    else
        json_builder_add_null_value(builder);
}

}  // namespace

// The checks run in a fixed order and the first that fails sets the fault. On false, the request
// may be partly filled: what was read before the failing check stays in it.
bool mqtt_request_parse(const char* payload, size_t length, mqtt_request* request, std::string* fault) {
    if (length > MQTT_REQUEST_MAX) {
        // Not run, but answered where the requester waits: its id is read when the payload is
        // within the packet size the broker was told (that bounds this parse).
        json_document document;
        std::vector<json_fault> faults;
        // The length test comes first so that nothing larger is ever parsed. With a limit of 65536
        // and a packet size of 135168, a payload of 70000 bytes is read for its id and one of
        // 140000 is not. Faults of this read are dropped, since the length is the fault reported.
        if (length <= MQTT_PACKET_MAX && json_read(std::string_view(payload, length), &document, &faults) &&
            JSON_NODE_HOLDS_OBJECT(document.root())) {
            // The outcome is ignored: without a usable id the request is refused for its length
            // all the same.
            read_id(json_node_get_object(document.root()), request);
            read_cmd_word(json_node_get_object(document.root()), request);
        }
        *fault = "request longer than " + std::to_string(MQTT_REQUEST_MAX) + " bytes";
        return false;
    }
    // The strict reader refuses what json-glib alone would take wrongly: a repeated "cmd" (the
    // last one would run), an id out of range (it would wrap to another reply topic), a NUL
    // in a string (json-glib cuts it there, so a write would send other bytes than asked).
    json_document document;
    std::vector<json_fault> faults;
    if (!json_read(std::string_view(payload, length), &document, &faults)) {
        *fault = "not JSON: ";
        // All faults the reader found are told in one text, parted by "; ".
        for (size_t i = 0; i < faults.size(); ++i) *fault += (i ? "; " : "") + json_fault_text(faults[i]);
        return false;
    }
    JsonNode* root = document.root();
    if (!JSON_NODE_HOLDS_OBJECT(root)) {
        *fault = "a request is a JSON object";
        return false;
    }
    JsonObject* object = json_node_get_object(root);
    // Comes before the id check, so that a refusal for a bad id can still name the command.
    read_cmd_word(object, request);
    if (!read_id(object, request)) {
        *fault = "no readable id: a string (one topic level, at most 128 bytes, no '/', '+' or '#') or an integer";
        return false;
    }
    static const std::set<std::string> known = {"id", "cmd", "args", "device", "timeout", "queue"};
    // Only the list cells are freed at the end; the names in them belong to the object, which
    // document keeps alive.
    g_autoptr(GList) members = json_object_get_members(object);
    for (GList* member = members; member; member = member->next) {
        // A misspelt member is refused rather than passed over: "timout" would otherwise let the
        // command run with its default time-out.
        if (!known.count(static_cast<const char*>(member->data))) {
            *fault = std::string("unknown member: ") + static_cast<const char*>(member->data);
            return false;
        }
    }
    JsonNode* cmd = json_object_get_member(object, "cmd");
    // The order of the tests matters: the string is looked into only once the node is known to
    // hold one.
    if (!cmd || !JSON_NODE_HOLDS_VALUE(cmd) || json_node_get_value_type(cmd) != G_TYPE_STRING ||
        !*json_node_get_string(cmd)) {
        *fault = "cmd must be a command word";
        return false;
    }
    request->cmd = json_node_get_string(cmd);
    if (request->cmd == "watch" || request->cmd == "wait") {
        *fault = "events are published on event/KIND; watch and wait are not commands here";
        return false;
    }
    if (JsonNode* args = json_object_get_member(object, "args")) {
        if (!JSON_NODE_HOLDS_ARRAY(args)) {
            *fault = "args must be a list of strings";
            return false;
        }
        JsonArray* list = json_node_get_array(args);
        // Order is kept, and integers are written out: ["a", 5] becomes "a" and "5". One element
        // of another type refuses the whole request.
        for (guint index = 0; index < json_array_get_length(list); ++index) {
            std::string text;
            if (!scalar_text(json_array_get_element(list, index), &text)) {
                *fault = "args must be a list of strings (or integers)";
                return false;
            }
            request->args.push_back(text);
        }
    }
    if (JsonNode* device = json_object_get_member(object, "device")) {
        // An empty address is refused because mqtt_request_line takes an empty device to mean that
        // none was named.
        if (!JSON_NODE_HOLDS_VALUE(device) || json_node_get_value_type(device) != G_TYPE_STRING ||
            !*json_node_get_string(device)) {
            *fault = "device must be an address";
            return false;
        }
        request->device = json_node_get_string(device);
    }
    if (JsonNode* timeout = json_object_get_member(object, "timeout")) {
        // The range is checked on the 64-bit value, before the cast to int below; 4294967297 would
        // otherwise wrap to 1 and pass.
        if (!JSON_NODE_HOLDS_VALUE(timeout) || json_node_get_value_type(timeout) != G_TYPE_INT64 ||
            json_node_get_int(timeout) < 1 || json_node_get_int(timeout) > TIMEOUT_MAX) {
            *fault = "timeout must be whole seconds from 1 to " + std::to_string(TIMEOUT_MAX);
            return false;
        }
        request->timeout = static_cast<int>(json_node_get_int(timeout));
        // Sets a time-out that was asked for apart from the field's initial 30, which is never
        // sent to the daemon.
        request->timeout_given = true;
    }
    if (JsonNode* queue = json_object_get_member(object, "queue")) {
        // An empty name is refused because an empty queue means that the request waits for no
        // other.
        if (!JSON_NODE_HOLDS_VALUE(queue) || json_node_get_value_type(queue) != G_TYPE_STRING ||
            !*json_node_get_string(queue) || strlen(json_node_get_string(queue)) > 128) {
            *fault = "queue must be a name of 1 to 128 bytes";
            return false;
        }
        request->queue = json_node_get_string(queue);
    }
    return true;
}

// With board_root "p/b/", the topics "p/b", "p/b/status" and "p/b/reply/" are refused, while
// "p/b/reply/7" and "other/x" are allowed. board_root must end in its slash.
bool mqtt_response_topic_allowed(const std::string& topic, const std::string& board_root) {
    const std::string tree = board_root.substr(0, board_root.size() - 1);
    if (topic == tree) return false;
    // The slash is part of the comparison, so a neighbour such as "p/bc/x" does not count as
    // inside "p/b/".
    if (topic.compare(0, board_root.size(), board_root) != 0) return true;
    const std::string replies = board_root + "reply/";
    // Strictly longer: at least one character must follow "reply/".
    return topic.size() > replies.size() && topic.compare(0, replies.size(), replies) == 0;
}

// The id and the queue are not in the line, as they matter to the bridge alone. A time-out is
// written only when the request gave one, which leaves the default to the daemon.
std::string mqtt_request_line(const mqtt_request& request) {
    std::string line = "v=1" + api_field("cmd", request.cmd) + " format=json";
    if (request.timeout_given) line += " timeout=" + std::to_string(request.timeout);
    if (!request.device.empty()) line += api_field("device", request.device);
    for (const std::string& arg : request.args) line += api_field("arg", arg);
    line += '\n';
    return line;
}

int mqtt_request_wait_s(const mqtt_request& request) {
    if (request.timeout_given) return request.timeout;
    // As skiff without -t: the command table's default (pair's covers two asks of the agent).
    return command_default_timeout(request.cmd);
}

// "records" is present even when empty, "messages" only when there are some. Each kind of line is
// treated differently when it does not parse: a record is left out, a message is kept as plain
// text, and a result is replaced by one made here.
std::string mqtt_reply_json(const JsonNode* id, const api_reply& reply, const std::string& cmd) {
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    add_id(builder, id);
    json_builder_set_member_name(builder, "records");
    json_builder_begin_array(builder);
    for (const std::string& line : reply.data) {
        json_node_ptr record = parse_payload(line);
        // Copied because record frees its own node at the end of each turn, while the builder
        // keeps what it was given.
        if (record.node) json_builder_add_value(builder, json_node_copy(record.node));
    }
    json_builder_end_array(builder);
    if (!reply.messages.empty()) {
        json_builder_set_member_name(builder, "messages");
        json_builder_begin_array(builder);
        for (const std::string& line : reply.messages) {
            json_node_ptr message = parse_payload(line);
            if (message.node)
                json_builder_add_value(builder, json_node_copy(message.node));
            else
                json_builder_add_string_value(builder, line.c_str());
        }
        json_builder_end_array(builder);
    }
    json_builder_set_member_name(builder, "result");
    json_node_ptr result = parse_payload(reply.result);
    // An empty result text gives no node and so takes the other branch, where the failure text is
    // preferred and the raw result is used only when there is none.
    if (result.node && JSON_NODE_HOLDS_OBJECT(result.node))
        json_builder_add_value(builder, json_node_copy(result.node));
    else
        json_builder_add_value(builder, own_result(reply.status, reply.failure.empty() ? reply.result : reply.failure, cmd));
    json_builder_end_object(builder);
    return json_builder_text(builder);
}

// Has the same shape as mqtt_reply_json, with an empty records list, so a requester can read both
// replies alike. The id may be null here.
std::string mqtt_refusal_json(const JsonNode* id, const std::string& cmd, const std::string& fault) {
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    add_id(builder, id);
    json_builder_set_member_name(builder, "records");
    json_builder_begin_array(builder);
    json_builder_end_array(builder);
    json_builder_set_member_name(builder, "result");
    json_builder_add_value(builder, own_result(API_STATUS_USAGE, fault, cmd));
    json_builder_end_object(builder);
    return json_builder_text(builder);
}
