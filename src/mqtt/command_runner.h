// Requests from PREFIX/BOARD/cmd: checked, run on the daemon's socket by a few workers (each
// request on a connection of its own), and answered on reply/ID and the MQTT 5 response topic.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/bridge_config.h"
#include "mqtt/ordered_jobs.h"

class mqtt_link;
struct mqtt_command_message;
struct mqtt_request;

class command_runner {
public:
    explicit command_runner(const bridge_config& config);
    ~command_runner() { stop(); }
    void start(mqtt_link* link);
    void stop();
    // Called by the broker link's thread for every message on cmd; never blocks.
    void submit(mqtt_command_message message);
    // Called on a worker after each command ran, with its word (set before start): keep and
    // forget change records that no event tells of.
    std::function<void(const std::string&)> on_ran;

private:
    void deliver(const mqtt_request& request, const std::string& payload);

    const bridge_config& config_;
    mqtt_link* link_ = nullptr;
    ordered_jobs jobs_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stop_flag_{false};
};
