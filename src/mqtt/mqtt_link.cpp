// One thread drives the libmosquitto client through its external-loop calls (read, write,
// misc), so the bridge decides itself when to reconnect and how long to wait: the library's
// own loop gives up for good on a name that does not resolve or a refused TLS handshake,
// and a bridge must keep trying.
#include "mqtt/mqtt_link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <glib.h>
#include <json-glib/json-glib.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/json_reader.h"
#include "mqtt/api_client.h"
#include "mqtt/mqtt_request.h"

namespace {

// Events handed to libmosquitto and not yet written (QoS 0) or acknowledged (QoS 1, 2): more
// would only move the queue into the library, where it has no bound.
constexpr int EVENT_WINDOW = 256;
constexpr size_t EVENT_BYTES_MAX = 16u << 20;
// Replies and other messages held while the broker is away.
constexpr size_t OUTBOX_MAX = 4096;

std::string lost_events_json(size_t count) {
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "kind");
    json_builder_add_string_value(builder, "events-lost");
    g_autoptr(GDateTime) now = g_date_time_new_now_utc();
    g_autofree char* time = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S.%fZ");
    json_builder_set_member_name(builder, "time");
    json_builder_add_string_value(builder, time);
    json_builder_set_member_name(builder, "count");
    json_builder_add_int_value(builder, static_cast<gint64>(count));
    json_builder_set_member_name(builder, "message");
    g_autofree char* message = g_strdup_printf("events lost: %zu", count);
    json_builder_add_string_value(builder, message);
    json_builder_set_member_name(builder, "by");
    json_builder_add_string_value(builder, "halyard-mqtt");
    json_builder_end_object(builder);
    return json_builder_text(builder);
}

}  // namespace

mqtt_link::mqtt_link(const bridge_config& config, std::string password,
                     std::function<void(mqtt_command_message)> on_command)
    : config_(config),
      password_(std::move(password)),
      on_command_(std::move(on_command)),
      events_(config.queue_limit, EVENT_BYTES_MAX),
      backoff_(reconnect_backoff::for_broker()) {
    cmd_topic_ = topic("cmd");
    broker_name_ = config_.broker_host + ":" + std::to_string(config_.broker_port);
    retained_["status"] = "daemon-offline";
}

mqtt_link::~mqtt_link() {
    stop();
    if (mosq_) mosquitto_destroy(mosq_);
    if (wake_fd_ >= 0) close(wake_fd_);
}

std::string mqtt_link::topic(const std::string& suffix) const {
    return config_.prefix + "/" + config_.board + "/" + suffix;
}

bool mqtt_link::start(std::string* error) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        *error = std::string("cannot make the MQTT client's wake-up: ") + strerror(errno);
        return false;
    }
    // libmosquitto does not always set errno when it refuses: an errno left from before would
    // name a fault that is not the one.
    errno = 0;
    mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (!mosq_) {
        *error = std::string("cannot make the MQTT client: ") +
                 (errno ? strerror(errno) : "libmosquitto refused the client id " + config_.client_id);
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Replies and events are small and wanted at once: without this, Nagle's algorithm holds a
    // reply back until the broker acknowledges the request's PUBACK, some 40 ms of delayed ACK.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    const std::string status = topic("status");
    int rc = mosquitto_will_set_v5(mosq_, status.c_str(), 7, "offline", 1, true, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && !config_.username.empty())
        rc = mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                       config_.password_file.empty() ? nullptr : password_.c_str());
    if (rc == MOSQ_ERR_SUCCESS && config_.tls) {
        if (config_.tls_ca_file.empty()) mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        rc = mosquitto_tls_set(mosq_, config_.tls_ca_file.empty() ? nullptr : config_.tls_ca_file.c_str(),
                               config_.tls_ca_file.empty() ? "/etc/ssl/certs" : nullptr,
                               config_.tls_cert_file.empty() ? nullptr : config_.tls_cert_file.c_str(),
                               config_.tls_key_file.empty() ? nullptr : config_.tls_key_file.c_str(), nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("the MQTT client refused its settings: ") + mosquitto_strerror(rc);
        return false;
    }
    mosquitto_connect_v5_callback_set(mosq_, on_connect);
    mosquitto_disconnect_v5_callback_set(mosq_, on_disconnect);
    mosquitto_subscribe_v5_callback_set(mosq_, on_subscribe);
    mosquitto_message_v5_callback_set(mosq_, on_message);
    mosquitto_publish_v5_callback_set(mosq_, on_publish);
    thread_ = std::thread(&mqtt_link::run, this);
    return true;
}

void mqtt_link::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

void mqtt_link::wake() {
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
        // Full counter: the thread is woken already.
    }
}

void mqtt_link::publish(std::string topic, std::string payload, const std::string* correlation) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outbox_.size() >= OUTBOX_MAX) {
            outbox_.pop_front();
            ++outbox_dropped_;
        }
        outgoing message{std::move(topic), std::move(payload), correlation ? *correlation : "", correlation != nullptr};
        outbox_.push_back(std::move(message));
    }
    wake();
}

void mqtt_link::retain(const std::string& suffix, std::string payload) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = retained_.find(suffix);
        if (found != retained_.end() && found->second == payload && !dirty_.count(suffix)) return;
        if (found == retained_.end() && payload.empty()) return;
        retained_[suffix] = std::move(payload);
        dirty_.insert(suffix);
    }
    wake();
}

// A key that starts with '/' holds a whole topic (a suffix never starts with one).
void mqtt_link::retain_topic(const std::string& topic, std::string payload) { retain("/" + topic, std::move(payload)); }

void mqtt_link::set_daemon_up(bool up) {
    // status/daemon tells the change as it happens and is not retained: a retained "up" would
    // outlive a bridge that was killed, as the will covers only status, which says the same
    // (online, daemon-offline) and "offline" once the bridge is gone.
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed = !daemon_told_ || daemon_up_ != up;
        daemon_told_ = true;
        daemon_up_ = up;
    }
    if (changed) publish(topic("status/daemon"), up ? "up" : "down");
    retain("status", up ? "online" : "daemon-offline");
}

void mqtt_link::event(std::string kind, std::string payload) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push(std::move(kind), std::move(payload));
    }
    wake();
}

size_t mqtt_link::events_dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.dropped_total();
}

void mqtt_link::wait_for(long long ms) {
    pollfd woken = {wake_fd_, POLLIN, 0};
    const long long until = api_now_ms() + ms;
    for (long long left = ms; left > 0; left = until - api_now_ms()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        if (poll(&woken, 1, static_cast<int>(left)) > 0) {
            uint64_t count;
            if (read(wake_fd_, &count, sizeof count) < 0) {
                // Nothing to take: another wake-up already drained it.
            }
        }
    }
}

bool mqtt_link::broker_answers(std::string* why) {
    // libmosquitto's connect that can carry CONNECT properties blocks in connect(): a broker
    // that drops the SYN would hold a stopping bridge for the kernel's whole connect time-out.
    // So the broker's port is tried first without blocking, the wait cut short by a stop.
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(config_.broker_port);
    if (const int rc = getaddrinfo(config_.broker_host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        *why = gai_strerror(rc);
        return false;
    }
    const long long until = api_now_ms() + static_cast<long long>(config_.keepalive) * 1000;
    *why = "no answer from the broker";
    bool answered = false;
    for (addrinfo* address = found; address && !answered; address = address->ai_next) {
        const int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            answered = true;
        } else if (errno != EINPROGRESS) {
            *why = strerror(errno);
        } else {
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (stopping_) break;
                }
                const long long left = until - api_now_ms();
                if (left <= 0) break;
                pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
                if (poll(fds, 2, static_cast<int>(std::min(left, 1000LL))) < 0 && errno != EINTR) break;
                if (fds[1].revents & POLLIN) {
                    uint64_t count;
                    if (read(wake_fd_, &count, sizeof count) < 0) {
                        // Drained by an earlier read.
                    }
                }
                if (fds[0].revents) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error == 0)
                        answered = true;
                    else
                        *why = strerror(error);
                    break;
                }
            }
        }
        close(fd);
    }
    freeaddrinfo(found);
    return answered;
}

bool mqtt_link::connect_once() {
    std::string why;
    if (!broker_answers(&why)) {
        lost(why.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
    }
    // The broker sends nothing larger: a request the bridge would refuse anyway never fills
    // its memory (Mosquitto drops such a message for this client).
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, static_cast<uint32_t>(MQTT_PACKET_MAX));
    errno = 0;
    const int rc = mosquitto_connect_bind_v5(mosq_, config_.broker_host.c_str(), config_.broker_port,
                                             config_.keepalive, nullptr, properties);
    const int error = errno;
    mosquitto_property_free_all(&properties);
    if (rc == MOSQ_ERR_SUCCESS) {
        socket_open_ = true;
        return true;
    }
    why = rc == MOSQ_ERR_ERRNO && error != 0 ? strerror(error) : mosquitto_strerror(rc);
    lost(why.c_str());
    return false;
}

void mqtt_link::lost(const char* why) {
    const bool was_up = connack_;
    socket_open_ = false;
    connack_ = false;
    session_ready_ = false;
    inflight_ = 0;
    const long long delay = backoff_.next();
    if (was_up || why != last_failure_ || backoff_.failures() == 1)
        printf("halyard-mqtt: broker %s: %s%s; trying again in %.1f s\n", broker_name_.c_str(),
               was_up ? "connection lost: " : "", why, static_cast<double>(delay) / 1000);
    last_failure_ = why;
    wait_for(delay);
}

bool mqtt_link::send(const std::string& topic, const std::string& payload, bool retain, const std::string* correlation) {
    mosquitto_property* properties = nullptr;
    if (correlation)
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                                      static_cast<uint16_t>(correlation->size()));
    const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), config_.qos, retain, properties);
    mosquitto_property_free_all(&properties);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++inflight_;
        return true;
    }
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) return false;
    // A message the broker can never take (a topic it refuses): said once, not held.
    g_autofree char* shown = g_strescape(topic.c_str(), nullptr);
    printf("halyard-mqtt: not published on %s: %s\n", shown, mosquitto_strerror(rc));
    return true;
}

void mqtt_link::flush() {
    if (!session_ready_) return;
    // What an older bridge left retained on status/daemon is cleared, once per session.
    if (clear_daemon_status_) {
        if (!send(topic("status/daemon"), "", true, nullptr)) return;
        clear_daemon_status_ = false;
    }
    std::deque<outgoing> messages;
    std::vector<std::pair<std::string, std::string>> state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages.swap(outbox_);
        // Status goes last, so "online" follows the state it describes.
        for (const std::string& suffix : dirty_)
            if (suffix != "status") state.emplace_back(suffix, retained_[suffix]);
        if (dirty_.count("status")) state.emplace_back("status", retained_["status"]);
        dirty_.clear();
    }
    size_t sent_messages = 0;
    while (sent_messages < messages.size()) {
        const outgoing& message = messages[sent_messages];
        if (!send(message.topic, message.payload, false, message.has_correlation ? &message.correlation : nullptr)) break;
        ++sent_messages;
    }
    size_t sent_state = 0;
    if (sent_messages == messages.size())
        for (; sent_state < state.size(); ++sent_state)
            if (const std::string& key = state[sent_state].first;
                !send(key[0] == '/' ? key.substr(1) : topic(key), state[sent_state].second, true, nullptr))
                break;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // What the connection did not take waits for the next one, in its order.
        for (size_t index = messages.size(); index > sent_messages; --index)
            outbox_.push_front(std::move(messages[index - 1]));
        for (size_t index = sent_state; index < state.size(); ++index) dirty_.insert(state[index].first);
        // A cleared topic is forgotten once the broker has the clearing.
        for (size_t index = 0; index < sent_state; ++index) {
            const auto found = retained_.find(state[index].first);
            if (found != retained_.end() && found->second.empty() && !dirty_.count(found->first)) retained_.erase(found);
        }
    }
    if (sent_messages < messages.size() || sent_state < state.size()) return;
    while (session_ready_ && inflight_ < EVENT_WINDOW) {
        buffered_event next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (events_.empty()) break;
            next = events_.pop();
        }
        if (next.lost) next.payload = lost_events_json(next.lost);
        if (!send(topic("event/" + next.kind), next.payload, false, nullptr)) {
            // The connection went while sending: a count of lost events goes back to wait, an
            // event is lost with the connection and counted.
            std::lock_guard<std::mutex> lock(mutex_);
            events_.lost_front(next.lost ? next.lost : 1);
            break;
        }
    }
}

void mqtt_link::serve_connection() {
    while (socket_open_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        const int fd = mosquitto_socket(mosq_);
        if (fd < 0) {
            lost("connection closed");
            return;
        }
        pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                         {wake_fd_, POLLIN, 0}};
        const int ready = poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR) {
            lost(strerror(errno));
            return;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            if (read(wake_fd_, &count, sizeof count) < 0) {
                // Drained by an earlier read.
            }
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            rc = mosquitto_loop_read(mosq_, 1);
            // Acknowledged at once, not after the kernel's delayed ACK (about 40 ms): a broker
            // without set_tcp_nodelay holds its next packet to us (the next request) until our
            // ACK of its last one. Linux clears the flag again as it pleases, so it is set
            // after every read.
            const int quick = 1;
            if (const int now = mosquitto_socket(mosq_); now >= 0)
                setsockopt(now, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
        }
        if (rc == MOSQ_ERR_SUCCESS) flush();
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
            const int error = errno;
            std::string why;
            if (rc == MOSQ_ERR_ERRNO && error != 0)
                why = strerror(error);
            else if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_KEEPALIVE)
                why = mosquitto_strerror(rc);
            else
                // libmosquitto closed it itself: the keepalive ran out.
                why = connack_ ? "the broker stopped answering" : "no answer from the broker";
            lost(why.c_str());
            return;
        }
    }
}

void mqtt_link::say_offline() {
    // A clean stop says "offline" itself: the will is only for a bridge that vanished.
    if (!session_ready_ || mosquitto_socket(mosq_) < 0) return;
    // The answers to requests that were cut short go out first.
    flush();
    if (!send(topic("status"), "offline", true, nullptr)) return;
    const long long until = api_now_ms() + 2000;
    while (mosquitto_socket(mosq_) >= 0 && api_now_ms() < until && (inflight_ > 0 || mosquitto_want_write(mosq_))) {
        pollfd fds = {mosquitto_socket(mosq_), static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
        poll(&fds, 1, 100);
        if (fds.revents & (POLLIN | POLLHUP | POLLERR)) mosquitto_loop_read(mosq_, 1);
        if (mosquitto_want_write(mosq_)) mosquitto_loop_write(mosq_, 1);
    }
    mosquitto_disconnect_v5(mosq_, 0, nullptr);
    while (mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_) && api_now_ms() < until)
        if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) break;
}

void mqtt_link::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
        }
        if (!socket_open_ && !connect_once()) continue;
        serve_connection();
    }
    say_offline();
}

void mqtt_link::on_connect(mosquitto* mosq, void* self_pointer, int rc, int, const mosquitto_property*) {
    auto* self = static_cast<mqtt_link*>(self_pointer);
    if (rc != 0) {
        // A refused login or client id: the socket is closed and tried again after a pause.
        self->last_failure_.clear();
        printf("halyard-mqtt: broker %s refused the connection: %s\n", self->broker_name_.c_str(), mosquitto_reason_string(rc));
        mosquitto_disconnect_v5(mosq, 0, nullptr);
        return;
    }
    self->connack_ = true;
    self->last_failure_.clear();
    printf("halyard-mqtt: broker %s connected\n", self->broker_name_.c_str());
    mosquitto_subscribe_v5(mosq, nullptr, self->cmd_topic_.c_str(), self->config_.qos, 0, nullptr);
}

void mqtt_link::on_subscribe(mosquitto* mosq, void* self_pointer, int, int count, const int* granted, const mosquitto_property*) {
    auto* self = static_cast<mqtt_link*>(self_pointer);
    if (count < 1 || granted[0] >= 0x80) {
        // A connection that can take no request is of no use: closed, and tried again after a
        // pause that grows as for a refused login (the broker's ACL may be mended meanwhile).
        printf("halyard-mqtt: broker %s refused the subscription to %s\n", self->broker_name_.c_str(), self->cmd_topic_.c_str());
        self->connack_ = false;
        mosquitto_disconnect_v5(mosq, 0, nullptr);
        return;
    }
    // Only a session that can take requests ends the back-off.
    self->backoff_.reset();
    printf("halyard-mqtt: subscribed to %s\n", self->cmd_topic_.c_str());
    {
        // Every retained topic again: a restarted broker without persistence has none of them.
        std::lock_guard<std::mutex> lock(self->mutex_);
        for (const auto& [suffix, payload] : self->retained_) self->dirty_.insert(suffix);
    }
    self->clear_daemon_status_ = true;
    self->session_ready_ = true;
}

void mqtt_link::on_disconnect(mosquitto*, void* self_pointer, int, const mosquitto_property*) {
    auto* self = static_cast<mqtt_link*>(self_pointer);
    self->session_ready_ = false;
}

void mqtt_link::on_publish(mosquitto*, void* self_pointer, int, int, const mosquitto_property*) {
    auto* self = static_cast<mqtt_link*>(self_pointer);
    if (self->inflight_ > 0) --self->inflight_;
}

void mqtt_link::on_message(mosquitto*, void* self_pointer, const mosquitto_message* message,
                           const mosquitto_property* properties) {
    auto* self = static_cast<mqtt_link*>(self_pointer);
    if (!message->topic || self->cmd_topic_ != message->topic) return;
    mqtt_command_message command;
    const size_t payload_length = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
    // A broker that ignored the maximum packet size: what it sent is not copied again.
    if (payload_length > MQTT_PACKET_MAX)
        command.oversize = payload_length;
    else
        command.payload.assign(static_cast<const char*>(message->payload), payload_length);
    char* response_topic = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response_topic, false)) {
        command.response_topic = response_topic;
        free(response_topic);
    }
    void* correlation = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false)) {
        command.correlation.assign(static_cast<const char*>(correlation), length);
        command.has_correlation = true;
        free(correlation);
    }
    self->on_command_(std::move(command));
}
