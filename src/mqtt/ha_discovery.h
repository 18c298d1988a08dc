// Home Assistant's MQTT discovery: the board announced as a device (switches for the adapter's
// power and discoverable, a sensor of the devices seen, the daemon's availability), each kept
// device's presence as a binary sensor, and each decoded measurement of a sensor's adverts as a
// sensor with its device class and unit. Config topics are PREFIX/COMPONENT/NODE/OBJECT/config,
// retained, and cleared (an empty retained message) when a device leaves the mirror or is no
// longer kept. Every entity's availability follows the bridge's status topic, whose will says
// "offline" when the bridge vanishes. The payloads are in docs/mqtt.md.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/bridge_config.h"

class mqtt_link;

// A retained message: topic and payload (empty: clears the topic).
using ha_message = std::pair<std::string, std::string>;

// A Home Assistant id made of what the bridge names: letters, digits, '_' and '-' kept, every
// other byte '_' ("halyard_bench-07").
std::string ha_id(const std::string& text);
// "PREFIX/COMPONENT/NODE/OBJECT/config"
std::string ha_config_topic(const bridge_config& config, const char* component, const std::string& node,
                            const std::string& object);

// The board's entities; `version` is the bridge's.
std::vector<ha_message> ha_board_configs(const bridge_config& config, const char* version);
// A kept device's presence: its config topic and payload.
ha_message ha_presence_config(const bridge_config& config, const std::string& address, const std::string& name);
// One decoded measurement of a device; an empty payload when it is none Home Assistant shows
// as a sensor (texts, states, identities such as a beacon's UUID).
ha_message ha_measurement_config(const bridge_config& config, const std::string& address, const std::string& name,
                                 const std::string& measurement, const std::string& unit);

class ha_discovery {
public:
    ha_discovery(const bridge_config& config, mqtt_link* link, const char* version)
        : config_(config), link_(link), version_(version) {}
    // The board's config topics.
    void announce_board();
    // The mirror's listing, address: device record (JSON), after every refresh.
    void devices_listed(const std::map<std::string, std::string>& records);
    // One advert event's JSON line: its decoded measurements become sensors and their state.
    void advert(const std::string& payload);

private:
    struct device_entry {
        std::set<std::string> sensors;          // measurement names announced
        std::map<std::string, double> values;   // their last values
        bool presence = false;                  // its presence announced
    };
    void forget_locked(const std::string& address, device_entry& entry, bool presence_only);

    const bridge_config& config_;
    mqtt_link* link_;
    const char* version_;
    std::mutex mutex_;  // the mirror's thread and the watch's thread both report
    std::map<std::string, device_entry> devices_;
    std::set<std::string> listed_;  // addresses of the last listing
};
