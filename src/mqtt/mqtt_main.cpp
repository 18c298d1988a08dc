// halyard-mqtt: a fleet's boards driven and watched through an MQTT broker. A client of the
// daemon's scripting socket like any other: a bridge that fails leaves the daemon running.
#include <atomic>
#include <csignal>
#include <memory>
#include <cstdio>
#include <mosquitto.h>
#include <pthread.h>

#include "mqtt/bridge_config.h"
#include "mqtt/command_runner.h"
#include "mqtt/daemon_watch.h"
#include "mqtt/ha_discovery.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/state_mirror.h"

#ifndef HALYARD_VERSION
#define HALYARD_VERSION "unknown"
#endif

namespace {

// How long start-up waits for the daemon before it meets the broker, so that a board that
// is up says "online" at once rather than "daemon-offline" first.
constexpr int DAEMON_FIRST_WAIT_MS = 1000;

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bridge_config config;
    if (const int status = bridge_config_load(argc, argv, &config); status >= 0) return status;
    std::string password;
    if (!config.password_file.empty()) {
        std::string error;
        if (!bridge_read_password(config.password_file, &password, &error)) {
            fprintf(stderr, "halyard-mqtt: %s\n", error.c_str());
            return BRIDGE_EXIT_CONFIG;
        }
    }

    // The signals that end the bridge are taken by the main thread alone (sigwait); every
    // thread started below inherits the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    int status = 0;
    {
        command_runner runner(config);
        mqtt_link link(config, std::move(password), [&runner](mqtt_command_message message) { runner.submit(std::move(message)); });
        state_mirror mirror(config, &link);
        daemon_watch watch(config, &link, &mirror);
        // Home Assistant's discovery (ha-discovery = yes): fed by the mirror and the watch.
        std::unique_ptr<ha_discovery> discovery;
        if (config.ha_discovery) {
            discovery = std::make_unique<ha_discovery>(config, &link, HALYARD_VERSION);
            discovery->announce_board();
            mirror.on_listed = [&discovery](const std::map<std::string, std::string>& records) {
                discovery->devices_listed(records);
            };
            watch.on_advert = [&discovery](const std::string& line) { discovery->advert(line); };
        }
        // No event tells of keep and forget (what a "kept" mirror holds): the records are read
        // again after them.
        runner.on_ran = [&mirror](const std::string& cmd) {
            if (cmd == "keep" || cmd == "forget") mirror.poke();
        };
        printf("halyard-mqtt %s: board %s, topics %s, broker %s:%d%s, halyard at %s\n", HALYARD_VERSION,
               config.board.c_str(), link.topic("#").c_str(), config.broker_host.c_str(), config.broker_port,
               config.tls ? " (TLS)" : "", config.api_socket.c_str());
        mirror.start();
        watch.start();
        watch.wait_first(DAEMON_FIRST_WAIT_MS);
        runner.start(&link);
        std::string error;
        if (!link.start(&error)) {
            fprintf(stderr, "halyard-mqtt: %s\n", error.c_str());
            status = 1;
        } else {
            int signal_number = 0;
            sigwait(&ending, &signal_number);
            printf("halyard-mqtt: stopping\n");
        }
        // Requests in flight end first, so that their replies still reach the broker.
        watch.stop();
        mirror.stop();
        runner.stop();
        link.stop();
    }
    mosquitto_lib_cleanup();
    if (bridge_fatal_status) return bridge_fatal_status;
    return status;
}
