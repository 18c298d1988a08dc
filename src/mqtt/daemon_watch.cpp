// Events are passed on as the daemon wrote them; the bridge reads only an event's kind, for
// its topic. The daemon's own bound (a watcher that falls behind loses events, counted in an
// events-lost event) protects the daemon from a slow bridge; this side reads without pause.
#include "mqtt/daemon_watch.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <json-glib/json-glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mqtt/api_client.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/reconnect_backoff.h"
#include "mqtt/state_mirror.h"

// Zero until a refusal; serve stores the exit status here before it raises SIGTERM, so the status
// is in place when the shutdown begins.
std::atomic<int> bridge_fatal_status{0};

namespace {

constexpr long long READY_WAIT_MS = 10000;
// Added to a limited watch so that serve can poke the state mirror even for kinds the
// configuration leaves out.
const char* const STATE_KINDS[] = {"adapter-changed", "device-*", "connected", "disconnected", "bluez-*"};

// A trailing star matches by prefix: "device-*" compares the first 7 characters, so "device-x"
// matches and the shorter "dev" does not. A star anywhere else is an ordinary character.
bool pattern_matches(const std::string& pattern, const std::string& kind) {
    if (pattern == "*") return true;
    if (!pattern.empty() && pattern.back() == '*') return kind.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == kind;
}

// The event's kind, when it can be a topic level.
std::string event_kind(const std::string& payload) {
    g_autoptr(JsonParser) parser = json_parser_new_immutable();
    if (!json_parser_load_from_data(parser, payload.data(), static_cast<gssize>(payload.size()), nullptr)) return "";
    JsonNode* root = json_parser_get_root(parser);
    if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return "";
    const char* kind = json_object_get_string_member_with_default(json_node_get_object(root), "kind", "");
    const std::string text = kind ? kind : "";
    return bridge_topic_level_ok(text) ? text : "";
}

}  // namespace

bool daemon_watch::wanted(const bridge_config& config, const std::string& kind) {
    // A gap in the stream is always told.
    if (config.events.empty() || kind == "events-lost") return true;
    return std::any_of(config.events.begin(), config.events.end(),
                       [&](const std::string& pattern) { return pattern_matches(pattern, kind); });
}

// Asks for at least what wanted lets through. With only "connected" configured, "disconnected" is
// requested too: it can reach the mirror, but it is not published.
std::string daemon_watch::request(const bridge_config& config) {
    // Adverts with their decoded form: event/advert carries the measurements (and the discovery's
    // sensors read them).
    std::string line = "v=1 cmd=watch format=json decoded=1";
    const bool every = config.events.empty() ||
                       std::find(config.events.begin(), config.events.end(), "*") != config.events.end();
    if (!every) {
        std::vector<std::string> kinds(config.events);
        // Duplicates are found by exact text only, so a configured "device-x" is sent next to
        // "device-*".
        for (const char* kind : STATE_KINDS)
            if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
        // The discovery's sensors read the adverts, published or not.
        if (config.ha_discovery && std::find(kinds.begin(), kinds.end(), "advert") == kinds.end())
            kinds.push_back("advert");
        for (const std::string& kind : kinds) line += api_field("kind", kind);
    }
    return line + "\n";
}

void daemon_watch::start() { thread_ = std::thread(&daemon_watch::run, this); }

void daemon_watch::stop() {
    {
        // Both flags are needed: stopping_ ends the waits on woken_ and is guarded by the mutex,
        // while stop_flag_ is read without it by run and the line reader.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        stop_flag_ = true;
    }
    woken_.notify_all();
    // Not joinable when start was never called or stop has already run, as when the destructor
    // follows an explicit stop.
    if (thread_.joinable()) thread_.join();
}

void daemon_watch::wait_first(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return first_done_ || stopping_; });
}

void daemon_watch::pause(long long ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A failed first attempt is an outcome too, so wait_first is released here and not only when
    // the watch succeeds.
    first_done_ = true;
    woken_.notify_all();
    woken_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void daemon_watch::run() {
    reconnect_backoff backoff = reconnect_backoff::for_daemon();
    std::string last_error;
    bool was_up = false;
    while (!stop_flag_) {
        std::string error;
        const int fd = api_connect(config_.api_socket, &error);
        if (fd >= 0) {
            const bool served = serve(fd);
            close(fd);
            // Only a connection that got as far as "ready" resets the backoff; a daemon that
            // accepts and then refuses keeps moving the backoff on.
            if (served) {
                was_up = true;
                backoff.reset();
                last_error.clear();
            }
            if (stop_flag_) break;
            error = "halyard at " + config_.api_socket + " closed the connection";
        }
        // A failure that repeats with the same text is printed once; the loss of a working watch
        // is always printed.
        if (was_up || error != last_error)
            printf("halyard-mqtt: %s; trying again\n", error.c_str());
        was_up = false;
        last_error = error;
        link_->set_daemon_up(false);
        pause(backoff.next(0.5));
    }
}

// Returns true only if the watch was established, however it ended later. The caller keeps
// ownership of fd and closes it.
bool daemon_watch::serve(int fd) {
    const std::string line = request(config_);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. A partial send counts as failure.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    api_line_reader reader(fd, &stop_flag_);
    std::string reply;
    if (reader.next(&reply, api_now_ms() + READY_WAIT_MS) != api_line_reader::LINE) return false;
    if (reply.rfind("ready ", 0) != 0) {
        if (reply.rfind("result 64 ", 0) == 0) {
            // The configured kinds are wrong for this daemon: that does not mend itself.
            g_autofree char* shown = g_strescape(reply.c_str() + 10, nullptr);
            fprintf(stderr, "halyard-mqtt: halyard refused the watch of the configured events: %s\n", shown);
            bridge_fatal_status = BRIDGE_EXIT_CONFIG;
            kill(getpid(), SIGTERM);
        }
        return false;
    }
    printf("halyard-mqtt: halyard at %s: watching events\n", config_.api_socket.c_str());
    link_->set_daemon_up(true);
    // Changes made while no watch was running sent no event here, so the mirror is told to look
    // again.
    mirror_->poke();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first_done_ = true;
    }
    woken_.notify_all();
    // No deadline: a quiet daemon is normal, and the loop ends when the reader returns anything
    // but a line.
    while (reader.next(&reply, -1) == api_line_reader::LINE) {
        if (reply.rfind("event ", 0) != 0) continue;
        std::string payload = reply.substr(6);
        const std::string kind = event_kind(payload);
        if (kind.empty()) continue;
        if (state_mirror::changes_state(kind)) mirror_->poke();
        // Adverts go to the discovery even when their kind is not published. This must precede the
        // next line, which moves the payload away.
        if (on_advert && kind == "advert") on_advert(payload);
        if (wanted(config_, kind)) link_->event(kind, std::move(payload));
    }
    return true;
}
