// The mirror reads the state whole rather than patching records from events: the daemon's
// records stay the one source of their fields, and a missed event costs nothing lasting.
#include "mqtt/state_mirror.h"

#include <chrono>
#include <json-glib/json-glib.h>

#include "mqtt/api_client.h"
#include "mqtt/mqtt_link.h"

namespace {

// Events come in bursts (a scan, a connection with its property changes): one read for each.
constexpr auto SETTLE = std::chrono::milliseconds(100);
constexpr auto MIN_INTERVAL = std::chrono::milliseconds(250);
constexpr int REQUEST_TIMEOUT_S = 30;

// A device record's address, when it is one a topic level can hold.
std::string record_address(const std::string& record) {
    g_autoptr(JsonParser) parser = json_parser_new_immutable();
    if (!json_parser_load_from_data(parser, record.data(), static_cast<gssize>(record.size()), nullptr)) return "";
    JsonNode* root = json_parser_get_root(parser);
    if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return "";
    const char* address = json_object_get_string_member_with_default(json_node_get_object(root), "address", "");
    const std::string text = address ? address : "";
    return bridge_topic_level_ok(text) ? text : "";
}

}  // namespace

bool state_mirror::changes_state(const std::string& kind) {
    return kind == "adapter-changed" || kind.rfind("device-", 0) == 0 || kind == "connected" ||
           kind == "disconnected" || kind.rfind("bluez-", 0) == 0 || kind.rfind("keep-", 0) == 0;
}

void state_mirror::start() { thread_ = std::thread(&state_mirror::run, this); }

void state_mirror::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        stop_flag_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void state_mirror::poke() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dirty_ = true;
    }
    changed_.notify_all();
}

void state_mirror::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || dirty_; });
        if (stopping_) return;
        changed_.wait_for(lock, SETTLE, [this] { return stopping_; });
        if (stopping_) return;
        dirty_ = false;
        lock.unlock();
        refresh();
        lock.lock();
        changed_.wait_for(lock, MIN_INTERVAL, [this] { return stopping_; });
    }
}

void state_mirror::refresh() {
    api_reply adapter;
    api_run(config_.api_socket, "v=1 cmd=show format=json\n", REQUEST_TIMEOUT_S, &stop_flag_, &adapter);
    if (adapter.status == 0 && !adapter.data.empty()) link_->retain("state/adapter", adapter.data.front());
    api_reply listing;
    api_run(config_.api_socket, "v=1 cmd=list-devices format=json\n", REQUEST_TIMEOUT_S, &stop_flag_, &listing);
    if (listing.status != 0) return;
    std::map<std::string, std::string> now;
    for (const std::string& record : listing.data) {
        const std::string address = record_address(record);
        if (!address.empty()) now[address] = record;
    }
    for (const auto& [address, record] : now) link_->retain("state/devices/" + address, record);
    // A device gone from the list: an empty retained message clears its topic.
    for (const auto& [address, record] : devices_)
        if (!now.count(address)) link_->retain("state/devices/" + address, "");
    devices_.swap(now);
    if (on_listed) on_listed(devices_);
}
