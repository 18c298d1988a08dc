// The bridge's watch on the daemon: one "watch" stream, its events handed to the broker link,
// the daemon's coming and going told on status/daemon, and a new connection after it went.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt/bridge_config.h"

class mqtt_link;
class state_mirror;

// Set when the daemon refused the watch (the configured kinds): the bridge ends with it.
extern std::atomic<int> bridge_fatal_status;

class daemon_watch {
public:
    daemon_watch(const bridge_config& config, mqtt_link* link, state_mirror* mirror)
        : config_(config), link_(link), mirror_(mirror) {}
    ~daemon_watch() { stop(); }
    void start();
    void stop();
    // Waits until the first connection attempt has an outcome, at most `ms`.
    void wait_first(int ms);
    // Whether an event of `kind` is published (the configured kinds and patterns).
    static bool wanted(const bridge_config& config, const std::string& kind);
    // The watch request: the configured kinds and those the state mirror needs.
    static std::string request(const bridge_config& config);
    // Called on the watch's thread with each advert's JSON line (set before start): Home
    // Assistant's discovery reads their decoded measurements.
    std::function<void(const std::string&)> on_advert;

private:
    void run();
    bool serve(int fd);
    void pause(long long ms);

    const bridge_config& config_;
    mqtt_link* link_;
    state_mirror* mirror_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool stopping_ = false;
    bool first_done_ = false;
    std::atomic<bool> stop_flag_{false};
};
