/*
 * Keeps a table of reader functions by event kind and uses it to tell whether the state a wait
 * asks for already holds. event_current_state picks the readers of the requested kinds, runs them
 * in turn on one shared query and hands back the first event that matches. The query fetches
 * BlueZ's objects at most once, so the readers of one look see the same snapshot. The mutex guards
 * the table alone.
 */
#include "events/event_states.h"

#include <mutex>
#include <utility>

#include "bus/bus.h"
#include "bus/bus_state.h"

namespace {

// BlueZ answers GetManagedObjects at once; a BlueZ that stalls must not hold the wait's
// connection thread for the bus's long default.
constexpr int OBJECTS_TIMEOUT_MS = 5000;

std::mutex readers_mutex;
std::vector<std::pair<std::string, event_state_reader>>& readers() {
    // Created on first use and never freed, so it outlives static destruction at exit.
    static auto* table = new std::vector<std::pair<std::string, event_state_reader>>;
    return *table;
}

}  // namespace

event_state_query::~event_state_query() {
    if (objects_) g_variant_unref(objects_);
}

GVariant* event_state_query::bluez_objects() {
    if (asked_) return objects_;
    // Set before the call, so a failure is remembered too: two readers facing a stalled BlueZ wait
    // five seconds together, not five each.
    asked_ = true;
    if (!m_connection) return nullptr;
    g_autoptr(GError) error = nullptr;
    objects_ = g_dbus_connection_call_sync(m_connection, BLUEZ_BUS_NAME, "/", "org.freedesktop.DBus.ObjectManager",
                                           "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                           G_DBUS_CALL_FLAGS_NONE, OBJECTS_TIMEOUT_MS, nullptr, &error);
    if (!objects_) g_print("wait: no current state from %s: %s\n", BLUEZ_BUS_NAME, error->message);
    return objects_;
}

void event_state_register(const char* kind, event_state_reader reader) {
    std::lock_guard lock(readers_mutex);
    for (auto& entry : readers())
        if (entry.first == kind) {
            entry.second = reader;
            return;
        }
    readers().emplace_back(kind, reader);
}

bool event_state_kind(const std::string& kind) {
    std::lock_guard lock(readers_mutex);
    for (const auto& entry : readers())
        if (entry.first == kind) return true;
    return false;
}

bool event_current_state(const event_watch& request, event* found) {
    // Copied out under the lock, so that no bus call is made while holding it.
    std::vector<event_state_reader> wanted;
    {
        std::lock_guard lock(readers_mutex);
        for (const auto& kind : request.kinds)
            for (const auto& entry : readers())
                if (entry.first == kind) wanted.push_back(entry.second);
    }
    event_state_query query;
    for (event_state_reader reader : wanted) {
        std::vector<event> current;
        reader(request, query, &current);
        for (event& e : current) {
            if (!event_matches(e, request)) continue;
            // Added after the match, so that a bare "true" in the request cannot be met by this
            // field.
            e.boolean("current", true);
            *found = std::move(e);
            return true;
        }
    }
    return false;
}
