// The payloads are built with json-glib; templates are Home Assistant's (Jinja) and read the
// records the bridge already publishes, so the discovery adds only the measurements' state and
// the count of devices seen.
#include "mqtt/ha_discovery.h"

#include <json-glib/json-glib.h>

#include <cctype>
#include <cstring>

#include "common/json_reader.h"
#include "mqtt/mqtt_link.h"

namespace {

// Formats whose decoded numbers are measurements (a beacon's UUID, major and minor are not).
bool measured_format(const char* format) {
    // A missing format arrives as null and counts as not measured, which also keeps null away from
    // strcmp.
    return format && (strcmp(format, "bthome") == 0 || strcmp(format, "sig") == 0 ||
                      strcmp(format, "eddystone-tlm") == 0);
}

struct measurement_class {
    const char* name;          // the decoder's measurement name, without a "_2" suffix
    const char* unit;          // the decoder's unit (null: any)
    const char* device_class;  // Home Assistant's; null: none
    // "measurement" is for a value that rises and falls, "total_increasing" for a counter that
    // only grows apart from resets.
    const char* state_class;
};

// Measurements Home Assistant shows as sensors, with their device class.
constexpr measurement_class CLASSES[] = {
    {"temperature", "°C", "temperature", "measurement"},
    {"dewpoint", "°C", "temperature", "measurement"},
    {"humidity", "%", "humidity", "measurement"},
    {"moisture", "%", "moisture", "measurement"},
    {"battery", "%", "battery", "measurement"},
    {"pressure", "hPa", "pressure", "measurement"},
    {"illuminance", "lx", "illuminance", "measurement"},
    {"voltage", "V", "voltage", "measurement"},
    {"battery_voltage", "mV", "voltage", "measurement"},
    {"power", "W", "power", "measurement"},
    {"energy", "kWh", "energy", "total_increasing"},
    {"current", "A", "current", "measurement"},
    {"co2", "ppm", "carbon_dioxide", "measurement"},
    {"pm2_5", "µg/m³", "pm25", "measurement"},
    {"pm10", "µg/m³", "pm10", "measurement"},
    {"tvoc", "µg/m³", "volatile_organic_compounds", "measurement"},
    {"mass", nullptr, "weight", "measurement"},
    {"distance", nullptr, "distance", "measurement"},
    {"speed", "m/s", "speed", "measurement"},
    {"duration", "s", "duration", "measurement"},
    {"uptime", "s", "duration", "total_increasing"},
    {"gas", "m³", "gas", "total_increasing"},
    {"water", "L", "water", "total_increasing"},
    {"volume", nullptr, "volume", "measurement"},
    {"volume_storage", "L", "volume_storage", "measurement"},
    {"volume_flow_rate", "m³/h", "volume_flow_rate", "measurement"},
    {"conductivity", "µS/cm", "conductivity", "measurement"},
    {"precipitation", "mm", "precipitation", "measurement"},
    {"count", nullptr, nullptr, "measurement"},
    {"advertisements", nullptr, nullptr, "total_increasing"},
    {"rotation", "°", nullptr, "measurement"},
    {"direction", "°", nullptr, "measurement"},
    {"uv_index", nullptr, nullptr, "measurement"},
    {"rotational_speed", "rpm", nullptr, "measurement"},
    {"acceleration", "m/s²", nullptr, "measurement"},
    {"gyroscope", "°/s", nullptr, "measurement"},
};

const measurement_class* class_named(const std::string& name, const std::string& unit) {
    // The unit must match as well as the name: a "temperature" in anything but °C finds no entry,
    // while "mass" has a null unit and accepts whatever the decoder gives.
    for (const measurement_class& entry : CLASSES)
        if (name == entry.name && (!entry.unit || unit == entry.unit)) return &entry;
    return nullptr;
}

// The full name is tried first because some names contain an underscore and digits themselves:
// "pm2_5" must be found as it stands, not cut to "pm". Only then is a numeric suffix removed, so
// "battery_voltage_2" is looked up as "battery_voltage".
const measurement_class* class_of(const std::string& measurement, const std::string& unit) {
    if (const measurement_class* exact = class_named(measurement, unit)) return exact;
    // "temperature_2" is a second temperature.
    const size_t under = measurement.rfind('_');
    // A name without an underscore, or with nothing after the last one, has no suffix to remove.
    if (under == std::string::npos || under + 1 >= measurement.size()) return nullptr;
    for (size_t i = under + 1; i < measurement.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(measurement[i]))) return nullptr;
    return class_named(measurement.substr(0, under), unit);
}

// Drops the colons and lowers the letters, so the form 0A:1B becomes 0a1b and fits into a node id.
std::string address_id(const std::string& address) {
    std::string id;
    for (char c : address)
        if (c != ':') id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// State topics in the discovery payloads are built here and must name the same topics the link
// publishes to, or the entity would never get a value.
std::string board_topic(const bridge_config& config, const std::string& suffix) {
    return config.prefix + "/" + config.board + "/" + suffix;
}

// For a board called "gate" this is "halyard_gate". It serves as topic level, as device identifier
// and as the start of each unique_id, so changing it makes Home Assistant see new entities.
std::string board_node(const bridge_config& config) { return ha_id("halyard_" + config.board); }
// The board is part of the id, so a device heard by two boards has separate entities for each.
std::string device_node(const bridge_config& config, const std::string& address) {
    return board_node(config) + "_" + address_id(address);
}

// Builds one JSON object: the constructor opens it, finish closes it and returns the text, so
// finish is called once and last. The destructor drops the builder's reference, which is why the
// helpers take a payload by reference and not as a copy.
class payload {
public:
    payload() : builder_(json_builder_new()) { json_builder_begin_object(builder_); }
    ~payload() { g_object_unref(builder_); }
    payload& text(const char* name, const std::string& value) {
        json_builder_set_member_name(builder_, name);
        json_builder_add_string_value(builder_, value.c_str());
        return *this;
    }
    // For members that are not plain strings. Whoever uses it must close each array and object it
    // opens, or finish would close the wrong level.
    JsonBuilder* builder() { return builder_; }
    std::string finish() {
        json_builder_end_object(builder_);
        return json_builder_text(builder_);
    }

private:
    JsonBuilder* builder_;
};

// Every entity is available while the bridge is online; the board's switches and sensors need
// the daemon too ("daemon-offline" reads as unavailable), the daemon's own sensor does not.
void add_availability(payload& p, const bridge_config& config, bool needs_daemon) {
    JsonBuilder* b = p.builder();
    json_builder_set_member_name(b, "availability");
    json_builder_begin_array(b);
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "topic");
    json_builder_add_string_value(b, board_topic(config, "status").c_str());
    json_builder_set_member_name(b, "value_template");
    // The templates give "online" or "offline", which are Home Assistant's default availability
    // payloads, so no payload_available member is needed. They differ for any third status value:
    // the first reads it as offline, the second as online.
    json_builder_add_string_value(b, needs_daemon ? "{{ 'online' if value == 'online' else 'offline' }}"
                                                  : "{{ 'offline' if value == 'offline' else 'online' }}");
    json_builder_end_object(b);
    json_builder_end_array(b);
}

// Repeated in full in every board entity. Home Assistant joins entities with the same identifiers
// into one device.
void add_board_device(payload& p, const bridge_config& config, const char* version) {
    JsonBuilder* b = p.builder();
    json_builder_set_member_name(b, "device");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "identifiers");
    json_builder_begin_array(b);
    json_builder_add_string_value(b, board_node(config).c_str());
    json_builder_end_array(b);
    json_builder_set_member_name(b, "name");
    json_builder_add_string_value(b, ("halyard " + config.board).c_str());
    json_builder_set_member_name(b, "manufacturer");
    json_builder_add_string_value(b, "halyard");
    json_builder_set_member_name(b, "model");
    json_builder_add_string_value(b, "Bluetooth gateway");
    json_builder_set_member_name(b, "sw_version");
    json_builder_add_string_value(b, version);
    json_builder_end_object(b);
}

void add_remote_device(payload& p, const bridge_config& config, const std::string& address, const std::string& name) {
    JsonBuilder* b = p.builder();
    json_builder_set_member_name(b, "device");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "identifiers");
    json_builder_begin_array(b);
    json_builder_add_string_value(b, device_node(config, address).c_str());
    json_builder_end_array(b);
    json_builder_set_member_name(b, "connections");
    // Two arrays are opened because "connections" is a list of pairs, each with a type and a
    // value.
    json_builder_begin_array(b);
    json_builder_begin_array(b);
    json_builder_add_string_value(b, "bluetooth");
    json_builder_add_string_value(b, lower(address).c_str());
    json_builder_end_array(b);
    json_builder_end_array(b);
    json_builder_set_member_name(b, "name");
    // A device without a name is shown by its address.
    json_builder_add_string_value(b, name.empty() ? address.c_str() : name.c_str());
    json_builder_set_member_name(b, "via_device");
    // Must equal the identifier written by add_board_device, as that is how Home Assistant links
    // the device to its gateway.
    json_builder_add_string_value(b, board_node(config).c_str());
    json_builder_end_object(b);
}

// `object` ends the unique_id and the request id, `field` is the member read from the adapter's
// state, and `command` is the word sent to the bridge. They can differ: the power switch reads
// "powered" but sends "power".
std::string switch_config(const bridge_config& config, const char* version, const char* object, const char* title,
                          const char* field, const char* command) {
    payload p;
    p.text("name", title).text("unique_id", board_node(config) + "_" + object);
    p.text("state_topic", board_topic(config, "state/adapter"));
    // For the field "powered" this gives {{ 'ON' if value_json.powered else 'OFF' }}, which yields
    // the same two words as payload_on and payload_off below.
    p.text("value_template", std::string("{{ 'ON' if value_json.") + field + " else 'OFF' }}");
    // Commands go to the bridge's own request topic, as a request with an id of their own.
    p.text("command_topic", board_topic(config, "cmd"));
    // Switching the power on renders as {"id": "ha-power", "cmd": "power", "args": ["on"]}. The
    // template turns ON and OFF into the lower-case words of the command.
    p.text("command_template", std::string("{\"id\": \"ha-") + object + "\", \"cmd\": \"" + command +
                                   "\", \"args\": [\"{{ 'on' if value == 'ON' else 'off' }}\"]}");
    p.text("payload_on", "ON").text("payload_off", "OFF");
    add_availability(p, config, true);
    add_board_device(p, config, version);
    return p.finish();
}

// A JSON line's object, or null.
JsonObject* object_of(JsonParser* parser, const std::string& text) {
    // The returned object belongs to the parser and is valid only until the parser loads another
    // text or is freed.
    if (!json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()), nullptr)) return nullptr;
    JsonNode* root = json_parser_get_root(parser);
    return root && JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
}

// Returns null for a missing member and for one of another type, so callers need no check of their
// own. The string belongs to the JSON node and must not outlive the parser.
const char* string_member(JsonObject* object, const char* name) {
    JsonNode* node = json_object_get_member(object, name);
    return node && JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_STRING
               ? json_node_get_string(node)
               : nullptr;
}

}  // namespace

// Replaces each byte outside letters, digits, "_" and "-" by "_", so "living room" becomes
// "living_room". A second pass changes nothing, so an id may safely be passed in again.
std::string ha_id(const std::string& text) {
    std::string id;
    for (unsigned char c : text) id += std::isalnum(c) || c == '_' || c == '-' ? static_cast<char>(c) : '_';
    return id;
}

// Only `object` is cleaned here; `node` must come from board_node or device_node. With the prefix
// "homeassistant", the power switch of board "gate" has
// homeassistant/switch/halyard_gate/power/config.
std::string ha_config_topic(const bridge_config& config, const char* component, const std::string& node,
                            const std::string& object) {
    return config.ha_prefix + "/" + component + "/" + node + "/" + ha_id(object) + "/config";
}

std::vector<ha_message> ha_board_configs(const bridge_config& config, const char* version) {
    const std::string node = board_node(config);
    std::vector<ha_message> out;
    out.emplace_back(ha_config_topic(config, "switch", node, "power"),
                     switch_config(config, version, "power", "Adapter power", "powered", "power"));
    out.emplace_back(ha_config_topic(config, "switch", node, "discoverable"),
                     switch_config(config, version, "discoverable", "Discoverable", "discoverable", "discoverable"));
    {
        payload p;
        p.text("name", "Devices seen").text("unique_id", node + "_devices_seen");
        // devices_listed publishes the number for this topic.
        p.text("state_topic", board_topic(config, "ha/devices_seen"));
        p.text("state_class", "measurement").text("icon", "mdi:bluetooth");
        add_availability(p, config, true);
        add_board_device(p, config, version);
        out.emplace_back(ha_config_topic(config, "sensor", node, "devices_seen"), p.finish());
    }
    {
        payload p;
        p.text("name", "Daemon").text("unique_id", node + "_daemon");
        p.text("state_topic", board_topic(config, "status"));
        // With the status "daemon-offline" this sensor stays available and shows OFF, which is its
        // purpose; with "offline" the bridge itself is gone and the sensor becomes unavailable.
        p.text("value_template", "{{ 'ON' if value == 'online' else 'OFF' }}");
        p.text("payload_on", "ON").text("payload_off", "OFF").text("device_class", "connectivity");
        p.text("entity_category", "diagnostic");
        add_availability(p, config, false);
        add_board_device(p, config, version);
        out.emplace_back(ha_config_topic(config, "binary_sensor", node, "daemon"), p.finish());
    }
    return out;
}

// The entity takes its value from the device's record in the state tree, so it needs no state
// topic of its own.
ha_message ha_presence_config(const bridge_config& config, const std::string& address, const std::string& name) {
    const std::string node = device_node(config, address);
    payload p;
    p.text("name", "Connected").text("unique_id", node + "_presence");
    p.text("state_topic", board_topic(config, "state/devices/" + address));
    p.text("value_template", "{{ 'ON' if value_json.connected else 'OFF' }}");
    p.text("payload_on", "ON").text("payload_off", "OFF").text("device_class", "connectivity");
    add_availability(p, config, true);
    add_remote_device(p, config, address, name);
    return {ha_config_topic(config, "binary_sensor", node, "presence"), p.finish()};
}

ha_message ha_measurement_config(const bridge_config& config, const std::string& address, const std::string& name,
                                 const std::string& measurement, const std::string& unit) {
    const std::string node = device_node(config, address);
    const std::string topic = ha_config_topic(config, "sensor", node, measurement);
    const measurement_class* kind = class_of(measurement, unit);
    // An empty body tells the caller that this measurement gets no sensor; the topic is filled in
    // all the same.
    if (!kind) return {topic, ""};
    payload p;
    // The title is the name with spaces and a capital: "battery_voltage" becomes "Battery voltage"
    // and "temperature_2" becomes "Temperature 2".
    std::string title = measurement;
    for (char& c : title) c = c == '_' ? ' ' : c;
    // The name cannot be empty here, since class_of finds no class for an empty one.
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    p.text("name", title).text("unique_id", node + "_" + ha_id(measurement));
    // advert publishes one JSON object per device on this topic, and each sensor picks its own
    // member by the same ha_id key.
    p.text("state_topic", board_topic(config, "ha/sensors/" + address));
    // The member may be missing from a report that carries other objects: the last value stays.
    p.text("value_template", "{{ value_json['" + ha_id(measurement) + "'] }}");
    if (kind->device_class) p.text("device_class", kind->device_class);
    // The decoder's unit is used and not the table's, which is null for classes that accept any
    // unit.
    if (!unit.empty()) p.text("unit_of_measurement", unit);
    p.text("state_class", kind->state_class);
    add_availability(p, config, true);
    add_remote_device(p, config, address, name);
    return {topic, p.finish()};
}

// Sent as retained messages, so a Home Assistant that connects later still finds the board's
// entities. No lock is taken, because devices_ is not touched.
void ha_discovery::announce_board() {
    for (auto& [topic, body] : ha_board_configs(config_, version_)) link_->retain_topic(topic, std::move(body));
}

// The caller holds mutex_. An empty retained payload clears the topic at the broker, and Home
// Assistant then removes the entity. With presence_only the measurement sensors stay, since they
// depend on adverts and not on whether the device is kept.
void ha_discovery::forget_locked(const std::string& address, device_entry& entry, bool presence_only) {
    const std::string node = device_node(config_, address);
    if (entry.presence) link_->retain_topic(ha_config_topic(config_, "binary_sensor", node, "presence"), "");
    entry.presence = false;
    if (presence_only) return;
    // The stored names have already been through ha_id, and the topic function repeats it without
    // effect, so these are exactly the topics that were announced.
    for (const std::string& sensor : entry.sensors) link_->retain_topic(ha_config_topic(config_, "sensor", node, sensor), "");
    // The measurements' state is retained as well and would otherwise stay at the broker after its
    // sensors are gone.
    if (!entry.sensors.empty()) link_->retain("ha/sensors/" + address, "");
    entry.sensors.clear();
    entry.values.clear();
}

// Compares the full list of records with what has been announced and publishes only the
// differences, so calling it again with an unchanged list sends no config topic, just the count.
// The keys are addresses and the values JSON records.
void ha_discovery::devices_listed(const std::map<std::string, std::string>& records) {
    std::lock_guard<std::mutex> lock(mutex_);
    link_->retain("ha/devices_seen", std::to_string(records.size()));
    g_autoptr(JsonParser) parser = json_parser_new_immutable();
    for (const auto& [address, record] : records) {
        JsonObject* object = object_of(parser, record);
        // An unreadable record leaves the device's entities as they are; the sweep below goes by
        // address and does not remove them.
        if (!object) continue;
        const bool kept = json_object_get_boolean_member_with_default(object, "kept", false);
        device_entry& entry = devices_[address];
        if (kept && !entry.presence) {
            // The alias points into the parser's tree, which the next record replaces, so it is
            // used up within this round.
            const char* alias = string_member(object, "alias");
            auto [topic, body] = ha_presence_config(config_, address, alias ? alias : "");
            link_->retain_topic(topic, std::move(body));
            // Remembered so that the config is published once, and so that forget_locked knows
            // there is a topic to clear.
            entry.presence = true;
        } else if (!kept && entry.presence) {
            forget_locked(address, entry, true);
        }
    }
    // Gone from the mirror (forgotten, removed): every config topic of the device goes too.
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (records.count(it->first)) {
            ++it;
            continue;
        }
        // Must run before the erase, because it reads the address and the sensor names from the
        // entry. A device known only from adverts is dropped here too, and its next measured
        // advert announces it again.
        forget_locked(it->first, it->second, false);
        it = devices_.erase(it);
    }
}

// Announces a sensor the first time a measurement appears and then publishes the device's latest
// values as one object. A line that is not an object, lacks an address or has no measured format
// is ignored.
void ha_discovery::advert(const std::string& line) {
    g_autoptr(JsonParser) parser = json_parser_new_immutable();
    JsonObject* object = object_of(parser, line);
    if (!object) return;
    const char* address = string_member(object, "address");
    JsonNode* decoded_node = json_object_get_member(object, "decoded");
    // The address becomes a level of the state topic, so it has to pass the topic check before it
    // is used.
    if (!address || !bridge_topic_level_ok(address) || !decoded_node || !JSON_NODE_HOLDS_OBJECT(decoded_node)) return;
    JsonObject* decoded = json_node_get_object(decoded_node);
    if (!measured_format(string_member(decoded, "format"))) return;
    const char* name = string_member(object, "name");
    // Taken after parsing, which needs no shared state. It guards devices_, which devices_listed
    // also changes.
    std::lock_guard<std::mutex> lock(mutex_);
    device_entry& entry = devices_[address];
    bool changed = false;
    // Only the list is freed at the end; the names in it belong to the decoded object.
    g_autoptr(GList) members = json_object_get_members(decoded);
    for (GList* item = members; item; item = item->next) {
        const char* measurement = static_cast<const char*>(item->data);
        JsonNode* node = json_object_get_member(decoded, measurement);
        // Measurements are objects with a "value" and perhaps a "unit"; plain members such as
        // "format" are passed over here.
        if (!JSON_NODE_HOLDS_OBJECT(node)) continue;
        JsonNode* value = json_object_get_member(json_node_get_object(node), "value");
        if (!value || !JSON_NODE_HOLDS_VALUE(value)) continue;
        const GType type = json_node_get_value_type(value);
        // Only numbers become sensor values; strings and booleans are skipped.
        if (type != G_TYPE_INT64 && type != G_TYPE_DOUBLE) continue;
        const char* unit = string_member(json_node_get_object(node), "unit");
        const std::string id = ha_id(measurement);
        // The config is sent once per sensor, so later adverts cost only the state message. The
        // name and unit used are those of the advert that first showed the measurement.
        if (!entry.sensors.count(id)) {
            auto [topic, body] = ha_measurement_config(config_, address, name ? name : "", measurement, unit ? unit : "");
            // A measurement without a class is not recorded, so its value is not published either.
            if (body.empty()) continue;
            link_->retain_topic(topic, std::move(body));
            entry.sensors.insert(id);
        }
        // Integers are converted to double as well, so the state has one number type.
        entry.values[id] = json_node_get_double(value);
        changed = true;
    }
    // Nothing usable was in the advert, so the retained state is not sent again.
    if (!changed) return;
    payload state;
    // Writes all remembered values and not just those of this advert. If one advert brings
    // temperature 21.5 and the next only humidity 40, the second state holds both, so a subscriber
    // that joins late gets the full set from the retained message.
    for (const auto& [id, number] : entry.values) {
        json_builder_set_member_name(state.builder(), id.c_str());
        json_builder_add_double_value(state.builder(), number);
    }
    link_->retain("ha/sensors/" + std::string(address), state.finish());
}
