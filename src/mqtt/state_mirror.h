// Retained state/adapter and state/devices/ADDR, kept current by asking the daemon again
// (show, list-devices) after the events that change them. The records are passed on as the
// daemon wrote them, so the bridge depends on no field but a device's address.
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
    void run();
    void refresh();

    const bridge_config& config_;
    mqtt_link* link_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool dirty_ = false;
    bool stopping_ = false;
    std::atomic<bool> stop_flag_{false};
    std::map<std::string, std::string> devices_;  // address: record, as published
};
