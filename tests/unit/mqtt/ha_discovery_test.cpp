// Home Assistant's discovery as pure logic: its settings, the ids and topics it makes of what
// the bridge names, and which measurements become sensors with which device class.
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <string>
#include <vector>

#include "mqtt/bridge_config.h"
#include "mqtt/daemon_watch.h"
#include "mqtt/ha_discovery.h"

namespace {

std::string member(const std::string& payload, const char* name) {
    g_autoptr(JsonParser) parser = json_parser_new();
    if (!json_parser_load_from_data(parser, payload.c_str(), -1, nullptr)) return "<not JSON>";
    JsonObject* object = json_node_get_object(json_parser_get_root(parser));
    return json_object_has_member(object, name) ? json_object_get_string_member(object, name) : "<none>";
}

}  // namespace

TEST(HaDiscovery, SettingsAreCheckedAndTaken) {
    bridge_config config;
    std::vector<std::string> errors;
    bridge_config_parse("ha-discovery = yes\nha-prefix = site/ha\n", "bridge.conf", &config, &errors);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(config.ha_discovery);
    EXPECT_EQ(config.ha_prefix, "site/ha");
    bridge_config defaults;
    EXPECT_FALSE(defaults.ha_discovery);
    EXPECT_EQ(defaults.ha_prefix, "homeassistant");
    // The parser adds to this vector, so the entries of an earlier call have to go before the
    // exact comparison. Both bad lines are then reported from one call: a refused first line does
    // not end the parse.
    errors.clear();
    bridge_config_parse("ha-discovery = perhaps\nha-prefix = home/+/ha\n", "bridge.conf", &config, &errors);
    EXPECT_EQ(errors, (std::vector<std::string>{"bridge.conf:1: ha-discovery: must be yes or no",
                                                "bridge.conf:2: ha-prefix: must be topic levels: none empty, without '+', '#'"}));
}

TEST(HaDiscovery, IdsAndTopicsKeepToTheSchemasCharacters) {
    bridge_config config;
    // Each byte outside the allowed set becomes one underscore. The dot gives one, the space one
    // and the two UTF-8 bytes of "ä" two, which is why the expected id ends in three.
    config.board = "bench.07 ä";
    EXPECT_EQ(ha_id("halyard_" + config.board), "halyard_bench_07___");
    EXPECT_EQ(ha_config_topic(config, "sensor", ha_id("halyard_b1_aabb"), "pm2_5"),
              "homeassistant/sensor/halyard_b1_aabb/pm2_5/config");
    const auto board = ha_board_configs(config, "1.0");
    ASSERT_EQ(board.size(), 4u);
    for (const auto& [topic, payload] : board) {
        // rfind with start position 0 can match at the front alone, so this is a starts-with test.
        EXPECT_EQ(topic.rfind("homeassistant/", 0), 0u) << topic;
        EXPECT_NE(topic.find("/halyard_bench_07___/"), std::string::npos) << topic;
        EXPECT_EQ(member(payload, "unique_id").rfind("halyard_bench_07___", 0), 0u) << payload;
    }
}

TEST(HaDiscovery, MeasurementsBecomeSensorsWithTheirDeviceClass) {
    bridge_config config;
    config.board = "b1";
    struct measurement_case {
        const char* name;
        const char* unit;
        const char* device_class;  // "<none>": a sensor without one; null: no sensor
    } cases[] = {
        {"temperature", "°C", "temperature"},
        {"temperature_2", "°C", "temperature"},
        {"humidity", "%", "humidity"},
        {"battery", "%", "battery"},
        {"pm2_5", "µg/m³", "pm25"},
        {"mass", "lb", "weight"},
        {"battery_voltage", "mV", "voltage"},
        {"co2", "ppm", "carbon_dioxide"},
        {"count", "", "<none>"},
        {"temperature", "K", nullptr},   // a unit the class does not take
        {"uuid", "", nullptr},
        {"packet_id", "", nullptr},
        {"tx_power", "dBm", nullptr},
        {"temperature_x", "°C", nullptr},
    };
    for (const measurement_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [topic, payload] = ha_measurement_config(config, "AA:BB:CC:DD:EE:01", "", c.name, c.unit);
        // The topic is checked before the null case, so it is made even for a measurement that
        // gives no sensor; there the empty payload is the sign. The address loses its colons and
        // upper case here, while the state topic below keeps both.
        EXPECT_EQ(topic, std::string("homeassistant/sensor/halyard_b1_aabbccddee01/") + c.name + "/config");
        if (!c.device_class) {
            EXPECT_EQ(payload, "");
            continue;
        }
        EXPECT_EQ(member(payload, "device_class"), c.device_class);
        // An empty unit has to leave the member out altogether, not write an empty string.
        EXPECT_EQ(member(payload, "unit_of_measurement"), *c.unit ? c.unit : "<none>");
        EXPECT_EQ(member(payload, "state_topic"), "halyard/b1/ha/sensors/AA:BB:CC:DD:EE:01");
        EXPECT_EQ(member(payload, "value_template"), std::string("{{ value_json['") + c.name + "'] }}");
    }
}

TEST(HaDiscovery, TheWatchTakesAdvertsForTheSensorsWhateverKindsArePublished) {
    bridge_config config;
    config.events = {"connected"};
    // With "connected" as the sole published kind the request leaves adverts out; turning
    // discovery on adds them to the request without making them wanted for publishing.
    EXPECT_EQ(daemon_watch::request(config).find("kind=advert"), std::string::npos);
    config.ha_discovery = true;
    EXPECT_NE(daemon_watch::request(config).find("kind=advert"), std::string::npos);
    EXPECT_FALSE(daemon_watch::wanted(config, "advert"));  // taken, not published
}
