// The mirror reads the state whole rather than patching records from events: the daemon's
// records stay the one source of their fields, and a missed event costs nothing lasting.
// Which devices it mirrors, and how often a device's topic may change, are settings: a site
// with a thousand devices in range would otherwise keep a thousand retained topics changing
// with every advertisement.
#include "mqtt/state_mirror.h"

#include <chrono>
#include <json-glib/json-glib.h>
#include <vector>

#include "mqtt/api_client.h"
#include "mqtt/mqtt_link.h"

namespace {

// Events come in bursts (a scan, a connection with its property changes): one read for each.
constexpr auto SETTLE = std::chrono::milliseconds(100);
constexpr auto MIN_INTERVAL = std::chrono::milliseconds(250);
constexpr int REQUEST_TIMEOUT_S = 30;
// Read again after this long without an event: a change no event tells (a keep or forget by
// another client, for a "kept" mirror) shows within it.
constexpr auto RESYNC = std::chrono::seconds(30);

bool member_true(JsonObject* object, const char* name) {
    JsonNode* node = json_object_get_member(object, name);
    return node && JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_BOOLEAN &&
           json_node_get_boolean(node);
}

}  // namespace

bool mirror_device_read(const std::string& record, mirror_device* device) {
    g_autoptr(JsonParser) parser = json_parser_new_immutable();
    if (!json_parser_load_from_data(parser, record.data(), static_cast<gssize>(record.size()), nullptr)) return false;
    JsonNode* root = json_parser_get_root(parser);
    if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return false;
    JsonObject* object = json_node_get_object(root);
    const char* address = json_object_get_string_member_with_default(object, "address", "");
    const std::string text = address ? address : "";
    device->address = bridge_topic_level_ok(text) ? text : "";
    device->paired = member_true(object, "paired");
    device->kept = member_true(object, "kept");
    device->connected = member_true(object, "connected");
    JsonNode* rssi = json_object_get_member(object, "rssi");
    device->rssi_known = rssi && JSON_NODE_HOLDS_VALUE(rssi) && json_node_get_value_type(rssi) == G_TYPE_INT64;
    device->rssi = device->rssi_known ? static_cast<int>(json_node_get_int(rssi)) : 0;
    return true;
}

bool mirror_takes(const bridge_config& config, const mirror_device& device) {
    switch (config.mirror) {
    case bridge_config::mirror_scope::none:
        return false;
    case bridge_config::mirror_scope::paired:
        if (!device.paired) return false;
        break;
    case bridge_config::mirror_scope::kept:
        if (!device.kept) return false;
        break;
    case bridge_config::mirror_scope::all:
        break;
    }
    if (!config.mirror_min_rssi_set || device.connected) return true;
    return device.rssi_known && device.rssi >= config.mirror_min_rssi;
}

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
    long long next_due = -1;
    for (;;) {
        if (next_due < 0) {
            if (!changed_.wait_for(lock, RESYNC, [this] { return stopping_ || dirty_; })) dirty_ = true;
        } else {
            const auto wait = std::chrono::milliseconds(std::max(0LL, next_due - api_now_ms()));
            changed_.wait_for(lock, wait, [this] { return stopping_ || dirty_; });
        }
        if (stopping_) return;
        if (!dirty_) {
            // Only a held-back record's time came.
            lock.unlock();
            next_due = publish_due(api_now_ms());
            lock.lock();
            continue;
        }
        changed_.wait_for(lock, SETTLE, [this] { return stopping_; });
        if (stopping_) return;
        dirty_ = false;
        lock.unlock();
        refresh();
        next_due = publish_due(api_now_ms());
        lock.lock();
        changed_.wait_for(lock, MIN_INTERVAL, [this] { return stopping_; });
    }
}

long long state_mirror::publish_due(long long now_ms) {
    const long long interval_ms = static_cast<long long>(config_.mirror_interval_s) * 1000;
    long long next = -1;
    for (auto& [address, device] : devices_) {
        if (device.waiting.empty()) continue;
        const long long due = device.published_ms + interval_ms;
        if (due <= now_ms) {
            device.published.swap(device.waiting);
            device.waiting.clear();
            device.published_ms = now_ms;
            link_->retain("state/devices/" + address, device.published);
        } else if (next < 0 || due < next) {
            next = due;
        }
    }
    return next;
}

void state_mirror::refresh() {
    api_reply adapter;
    api_run(config_.api_socket, "v=1 cmd=show format=json\n", REQUEST_TIMEOUT_S, &stop_flag_, &adapter);
    if (adapter.status == 0 && !adapter.data.empty()) link_->retain("state/adapter", adapter.data.front());
    if (config_.mirror == bridge_config::mirror_scope::none) return;  // no device: nothing to read
    api_reply listing;
    api_run(config_.api_socket, "v=1 cmd=list-devices format=json\n", REQUEST_TIMEOUT_S, &stop_flag_, &listing);
    if (listing.status != 0) return;
    const long long now = api_now_ms();
    const long long interval_ms = static_cast<long long>(config_.mirror_interval_s) * 1000;
    std::map<std::string, mirrored> now_mirrored;
    for (std::string& record : listing.data) {
        mirror_device device;
        if (!mirror_device_read(record, &device) || device.address.empty() || !mirror_takes(config_, device)) continue;
        auto before = devices_.find(device.address);
        mirrored entry;
        if (before != devices_.end()) entry = std::move(before->second);
        if (before == devices_.end() || entry.published.empty()) {
            // New to the mirror: published at once.
            entry.published = std::move(record);
            entry.published_ms = now;
            entry.waiting.clear();
            link_->retain("state/devices/" + device.address, entry.published);
        } else if (record == entry.published) {
            entry.waiting.clear();
        } else if (now - entry.published_ms >= interval_ms) {
            entry.published = std::move(record);
            entry.published_ms = now;
            entry.waiting.clear();
            link_->retain("state/devices/" + device.address, entry.published);
        } else {
            // Within its interval: the newest record waits for it (publish_due).
            entry.waiting = std::move(record);
        }
        now_mirrored.emplace(device.address, std::move(entry));
    }
    // A device gone from the list or out of the mirror: an empty retained message clears its
    // topic.
    for (const auto& [address, device] : devices_)
        if (!now_mirrored.count(address)) link_->retain("state/devices/" + address, "");
    devices_.swap(now_mirrored);
    if (on_listed) {
        std::map<std::string, std::string> records;
        // The newest record of each mirrored device, held back by the rate limit or not.
        for (const auto& [address, device] : devices_)
            records.emplace(address, device.waiting.empty() ? device.published : device.waiting);
        on_listed(records);
    }
}
