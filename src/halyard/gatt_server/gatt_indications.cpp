// Outstanding indications, oldest first per characteristic: a Confirm takes the oldest one
// out, a main-loop timer per indication reports the ones no Confirm took.
#include "gatt_server/gatt_indications.h"

#include <algorithm>
#include <deque>
#include <gio/gio.h>
#include <map>
#include <mutex>

#include "events/daemon_events.h"

namespace {

struct outstanding {
    uint64_t id;
    gint64 sent_us;
    GSource* timer;  // owned reference
};

struct characteristic_indications {
    std::string uuid;
    std::string service_uuid;
    std::deque<outstanding> waiting;
};

// At most this many wait per characteristic: beyond, the oldest is taken for lost at once.
constexpr size_t WAITING_MAX = 64;

std::mutex indications_mutex;
std::map<std::string, characteristic_indications> by_path;
uint64_t next_id = 1;

struct timer_key {
    std::string path;
    uint64_t id;
};

void report_lost(const std::string& path, const characteristic_indications& entry) {
    g_print("GATT server: an indication of %s was not confirmed within %u ms\n", entry.uuid.c_str(),
            GATT_INDICATION_TIMEOUT_MS);
    events_server_indication_end(path.c_str(), entry.uuid.c_str(), entry.service_uuid.c_str(), false, -1);
}

gboolean on_timeout(gpointer data) {
    const auto* key = static_cast<const timer_key*>(data);
    characteristic_indications copy;
    {
        std::lock_guard lock(indications_mutex);
        auto found = by_path.find(key->path);
        if (found == by_path.end()) return G_SOURCE_REMOVE;
        auto& waiting = found->second.waiting;
        auto it = std::find_if(waiting.begin(), waiting.end(),
                               [key](const outstanding& o) { return o.id == key->id; });
        if (it == waiting.end()) return G_SOURCE_REMOVE;
        g_source_unref(it->timer);
        waiting.erase(it);
        copy.uuid = found->second.uuid;
        copy.service_uuid = found->second.service_uuid;
    }
    report_lost(key->path, copy);
    return G_SOURCE_REMOVE;
}

void free_key(gpointer data) { delete static_cast<timer_key*>(data); }

}  // namespace

void gatt_indication_sent(const std::string& path, const std::string& uuid,
                          const std::string& service_uuid) {
    bool dropped = false;
    characteristic_indications copy;
    {
        std::lock_guard lock(indications_mutex);
        characteristic_indications& entry = by_path[path];
        entry.uuid = uuid;
        entry.service_uuid = service_uuid;
        if (entry.waiting.size() >= WAITING_MAX) {
            g_source_destroy(entry.waiting.front().timer);
            g_source_unref(entry.waiting.front().timer);
            entry.waiting.pop_front();
            dropped = true;
            copy.uuid = uuid;
            copy.service_uuid = service_uuid;
        }
        const uint64_t id = next_id++;
        GSource* timer = g_timeout_source_new(GATT_INDICATION_TIMEOUT_MS);
        g_source_set_callback(timer, on_timeout, new timer_key{path, id}, free_key);
        entry.waiting.push_back({id, g_get_monotonic_time(), timer});
        g_source_attach(timer, nullptr);
    }
    if (dropped) report_lost(path, copy);
}

void gatt_indication_confirmed(const std::string& path, const std::string& uuid,
                               const std::string& service_uuid) {
    gint64 elapsed_us = -1;
    {
        std::lock_guard lock(indications_mutex);
        auto found = by_path.find(path);
        if (found != by_path.end() && !found->second.waiting.empty()) {
            outstanding oldest = found->second.waiting.front();
            found->second.waiting.pop_front();
            g_source_destroy(oldest.timer);
            g_source_unref(oldest.timer);
            elapsed_us = g_get_monotonic_time() - oldest.sent_us;
        }
    }
    g_print("charateristic(%s): indication confirmed\n", uuid.c_str());
    events_server_indication_end(path.c_str(), uuid.c_str(), service_uuid.c_str(), true, elapsed_us);
}
