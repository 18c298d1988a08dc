// Retained state/adapter and state/devices/ADDR, kept current by asking the daemon again
// (show, list-devices) after the events that change them. The records are passed on as the
// daemon wrote them; the bridge reads of a device only what chooses whether it is mirrored.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt/bridge_config.h"

class mqtt_link;

// What the mirror reads of a device record.
struct mirror_device {
    std::string address;  // empty: not one a topic level can hold
    bool paired = false;
    bool kept = false;
    bool connected = false;
    bool rssi_known = false;
    int rssi = 0;
};

// Reads those fields of a record of list-devices; false for a record that is no device object.
bool mirror_device_read(const std::string& record, mirror_device* device);
// Whether the configured mirror takes the device: its scope (all, paired, kept, none), then the
// minimum RSSI, which a connected device is spared (BlueZ often has no RSSI for one).
bool mirror_takes(const bridge_config& config, const mirror_device& device);

class state_mirror {
public:
    state_mirror(const bridge_config& config, mqtt_link* link) : config_(config), link_(link) {}
    ~state_mirror() { stop(); }
    void start();
    void stop();
    // Something changed: the state is read again soon (bursts of events are read once).
    void poke();
    // Whether events of this kind change the records mirrored.
    static bool changes_state(const std::string& kind);
    // Called on the mirror's thread after each listing, with the records by address (set
    // before start).
    std::function<void(const std::map<std::string, std::string>&)> on_listed;

private:
    struct mirrored {
        std::string published;  // the record the broker has
        long long published_ms = 0;
        std::string waiting;  // a newer record held back by the rate limit; empty: none
    };

    void run();
    void refresh();
    // Publishes what waited out its interval; returns when the next one is due (-1: none).
    long long publish_due(long long now_ms);

    const bridge_config& config_;
    mqtt_link* link_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool dirty_ = false;
    bool stopping_ = false;
    std::atomic<bool> stop_flag_{false};
    std::map<std::string, mirrored> devices_;  // address: the mirror's own thread only
};
