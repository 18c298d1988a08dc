// The bridge's connection to the broker. One thread owns the libmosquitto client and does all
// its I/O; the other threads hand it messages, retained state and events under a lock and wake it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "mqtt/bridge_config.h"
#include "mqtt/event_buffer.h"
#include "mqtt/reconnect_backoff.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

struct mqtt_command_message {
    std::string payload;
    std::string response_topic;  // MQTT 5 properties of the request, empty when absent
    std::string correlation;
    bool has_correlation = false;
    size_t oversize = 0;  // the length of a payload too large to be taken (then not copied)
};

class mqtt_link {
public:
    mqtt_link(const bridge_config& config, std::string password,
              std::function<void(mqtt_command_message)> on_command);
    ~mqtt_link();
    mqtt_link(const mqtt_link&) = delete;
    mqtt_link& operator=(const mqtt_link&) = delete;

    // Sets the client up (will, credentials, TLS) and starts connecting; false with `error`
    // when libmosquitto refuses a setting.
    bool start(std::string* error);
    // Says "offline" on the status topic, disconnects and ends the thread.
    void stop();

    // PREFIX/BOARD/suffix
    std::string topic(const std::string& suffix) const;
    // A message, not retained; held while the broker is away (the oldest go beyond a limit).
    void publish(std::string topic, std::string payload, const std::string* correlation = nullptr);
    // Retained state under PREFIX/BOARD/: kept and sent again after every reconnect. An empty
    // payload clears the topic at the broker and forgets it here.
    void retain(const std::string& suffix, std::string payload);
    // The same for a whole topic outside PREFIX/BOARD/ (Home Assistant's discovery topics).
    void retain_topic(const std::string& topic, std::string payload);
    // An event for PREFIX/BOARD/event/KIND.
    void event(std::string kind, std::string payload);
    // The daemon behind the bridge came or went: status/daemon (a message when it changes), and
    // the retained status topic's detail.
    void set_daemon_up(bool up);

    size_t events_dropped();
    bool session_ready() const { return session_ready_.load(); }

private:
    struct outgoing {
        std::string topic;
        std::string payload;
        std::string correlation;
        bool has_correlation = false;
    };

    void run();
    bool broker_answers(std::string* why);
    bool connect_once();
    void serve_connection();
    void flush();
    bool send(const std::string& topic, const std::string& payload, bool retain, const std::string* correlation);
    void lost(const char* why);
    void wait_for(long long ms);
    void wake();
    void say_offline();

    static void on_connect(mosquitto*, void*, int, int, const mosquitto_property*);
    static void on_disconnect(mosquitto*, void*, int, const mosquitto_property*);
    static void on_subscribe(mosquitto*, void*, int, int, const int*, const mosquitto_property*);
    static void on_message(mosquitto*, void*, const mosquitto_message*, const mosquitto_property*);
    static void on_publish(mosquitto*, void*, int, int, const mosquitto_property*);

    bridge_config config_;
    std::string password_;
    std::function<void(mqtt_command_message)> on_command_;
    std::string cmd_topic_;
    std::string broker_name_;
    mosquitto* mosq_ = nullptr;
    std::thread thread_;
    int wake_fd_ = -1;

    // Under mutex_: what other threads hand over.
    std::mutex mutex_;
    std::deque<outgoing> outbox_;
    std::map<std::string, std::string> retained_;
    std::set<std::string> dirty_;
    event_buffer events_;
    size_t outbox_dropped_ = 0;
    bool daemon_told_ = false;  // status/daemon published since the start
    bool daemon_up_ = false;
    bool stopping_ = false;

    // The network thread's own.
    bool socket_open_ = false;
    bool clear_daemon_status_ = false;
    bool connack_ = false;
    int inflight_ = 0;
    reconnect_backoff backoff_;
    std::string last_failure_;
    std::atomic<bool> session_ready_{false};
};
