// Re-registration with a returning BlueZ. BlueZ keeps an application, an advertisement and an
// SDP record only for as long as it runs; a BlueZ that restarts (or a new process on the name)
// knows nothing of them. The main loop notices the new owner; a short-lived thread then takes
// the command turn, looks the adapter up again and registers each piece again, one line each.
//
// Registering waits for BlueZ to call back into the daemon's exported objects, which the main
// loop answers: so the pass runs in a thread of its own, never in the main loop, and holds no
// lock but the command turn across its calls.
#include "core/reregister.h"

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "bus/bus.h"
#include "bus/bus_state.h"
#include "bus/registry.h"
#include "bus/reregistration.h"
#include "core/adapter_choice.h"
#include "core/command_turn.h"
#include "events/daemon_events.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::mutex state_mutex;
std::string handled_owner;   // the owner whose adapter and registrations are taken care of
std::string gained_owner;    // the last owner seen taking the name, and when
clock_type::time_point gained_at;
std::string waiting_owner;   // the owner for which "waiting for an adapter" was printed
bool pass_running = false;
bool pass_again = false;     // something happened while a pass ran: look once more

struct adapter_view {
    std::string path;  // the adapter (see adapter_choice); empty when there is none
    std::set<std::string> interfaces;  // those at the adapter's path
};

adapter_view look_at_objects(GVariant* reply) {
    adapter_view view;
    for_each_managed_object(reply, [&view](const gchar* path, GVariantIter* interfaces) {
        bool adapter = false;
        std::set<std::string> names;
        for_each_interface(interfaces, [&](const gchar* interface, GVariant* properties) {
            if (g_strcmp0(interface, ADAPTER_IFACE) == 0) adapter = adapter_choice_matches(path, properties);
            names.insert(interface);
            return true;
        });
        if (adapter && view.path.empty()) {
            view.path = path;
            view.interfaces = std::move(names);
        }
        return true;
    });
    return view;
}

gint64 microseconds_since(clock_type::time_point since) {
    return static_cast<gint64>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - since).count());
}

// One line, and one event, per piece that needed registering again.
void report(const char* what, const char* event_what, const std::string& owner,
            const reregistration& step, clock_type::time_point since) {
    if (step.result == reregistration::outcome::not_needed) return;
    const gint64 elapsed_us = microseconds_since(since);
    const long ms = static_cast<long>(elapsed_us / 1000);
    const bool ok = step.result == reregistration::outcome::done;
    if (ok)
        g_print("re-registered %s with %s%s%s (%ld ms after it took %s)\n", what, owner.c_str(),
                step.detail.empty() ? "" : ": ", step.detail.c_str(), ms, BLUEZ_BUS_NAME);
    else
        g_print("re-registering %s with %s failed: %s\n", what, owner.c_str(),
                step.detail.c_str());
    events_bluez_reregistered(event_what, owner, ok, step.detail, elapsed_us, m_adapter.load());
}

// Prints the wait once per owner; a later announcement of the adapter starts a new pass.
void report_waiting(const std::string& owner, const char* what) {
    {
        std::lock_guard lock(state_mutex);
        if (waiting_owner == owner) return;
        waiting_owner = owner;
    }
    g_print("%s owns %s but lists no %s yet: re-registration waits for it\n", owner.c_str(),
            BLUEZ_BUS_NAME, what);
}

// True, with its line, once `owner` no longer holds the name: the rest of its pass would only
// fail, and the pass for the newer owner follows.
bool superseded(const std::string& owner) {
    const std::string now = bluez_owner();
    if (now == owner) return false;
    if (now.empty())
        g_print("re-registration with %s superseded: it gave up %s\n", owner.c_str(), BLUEZ_BUS_NAME);
    else
        g_print("re-registration with %s superseded: %s took %s\n", owner.c_str(), now.c_str(),
                BLUEZ_BUS_NAME);
    return true;
}

// Pins the calls of the pass to its owner for as long as the pass runs.
class pinned_calls {
public:
    explicit pinned_calls(const std::string& owner) { bus_set_thread_bluez_target(owner); }
    ~pinned_calls() { bus_set_thread_bluez_target({}); }
    pinned_calls(const pinned_calls&) = delete;
    pinned_calls& operator=(const pinned_calls&) = delete;
};

// One pass for `owner`; returns once it is handled, or waits for an event (no retry loop).
void reregister_with(const std::string& owner, clock_type::time_point since) {
    // The pass runs the command bodies' building blocks: never beside a command.
    std::lock_guard turn(command_turn);
    if (bluez_owner() != owner) return;  // gone or replaced meanwhile: its own event follows
    // Each call goes to `owner` itself, not to whoever holds "org.bluez" when it is sent: what
    // the lines and events credit to `owner` is what `owner` answered.
    const pinned_calls pinned(owner);

    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = bluez_call(m_connection, "/", "org.freedesktop.DBus.ObjectManager",
                                           "GetManagedObjects", nullptr, &error);
    if (!reply || !variant_has_type(reply, "(a{oa{sa{sv}}})", "GetManagedObjects reply")) {
        const std::string reason = error ? error->message : "unexpected reply";
        g_print("re-registering with %s failed: no object list (%s)\n", owner.c_str(),
                reason.c_str());
        events_bluez_reregistered("object-list", owner, false, reason, microseconds_since(since),
                                  m_adapter.load());
        return;
    }
    const adapter_view adapter = look_at_objects(reply);
    if (adapter.path.empty()) {
        // A named adapter is waited for with a line and an event of its own.
        if (adapter_choice().empty())
            report_waiting(owner, "adapter");
        else
            adapter_choice_report_missing(owner);
        return;
    }
    const std::vector<reregistration_step>& steps = reregistration_steps();
    for (const reregistration_step& step : steps) {
        if (!step.needs_interface || !step.pending || adapter.interfaces.count(step.needs_interface))
            continue;
        if (step.pending(owner)) {
            report_waiting(owner, step.needs_interface);
            return;
        }
    }

    const gchar* current = m_adapter.load();
    if (g_strcmp0(current, adapter.path.c_str()) != 0) {
        g_print("adapter changed: %s -> %s\n", text_or_unknown(current), adapter.path.c_str());
        set_adapter_path(adapter.path.c_str());
    }
    // In the order the rooms added their steps at start-up, which is the order of start-up.
    for (const reregistration_step& step : steps) {
        if (superseded(owner)) return;
        report(step.what, step.event_what, owner, step.run(m_connection, owner), since);
    }

    std::lock_guard lock(state_mutex);
    handled_owner = owner;
}

void run_passes() {
    for (;;) {
        std::string owner;
        clock_type::time_point since;
        {
            std::lock_guard lock(state_mutex);
            pass_again = false;
            owner = bluez_owner();
            if (owner.empty() || owner == handled_owner) {
                pass_running = false;
                return;
            }
            since = owner == gained_owner ? gained_at : clock_type::now();
        }
        reregister_with(owner, since);
        std::lock_guard lock(state_mutex);
        if (!pass_again) {
            pass_running = false;
            return;
        }
    }
}

// Caller holds state_mutex.
void start_pass_locked() {
    if (pass_running) {
        pass_again = true;
        return;
    }
    try {
        std::thread(run_passes).detach();
        pass_running = true;
    } catch (const std::system_error& e) {
        g_print("re-registration not started: %s\n", e.what());
    }
}

}  // namespace

void reregister_owner_at_start(const std::string& owner) {
    std::lock_guard lock(state_mutex);
    handled_owner = owner;
}

void reregister_owner_gained(const gchar* new_owner) {
    g_print("%s took %s\n", text_or_unknown(new_owner), BLUEZ_BUS_NAME);
    std::lock_guard lock(state_mutex);
    gained_owner = new_owner ? new_owner : "";
    gained_at = clock_type::now();
    if (gained_owner != handled_owner) start_pass_locked();
}

void reregister_adapter_announced() {
    std::lock_guard lock(state_mutex);
    const std::string owner = bluez_owner();
    if (!owner.empty() && owner != handled_owner) start_pass_locked();
}

void reregister_subscribe() {
    bluez_owner_subscribe([](const gchar*, const gchar* new_owner) {
        if (new_owner[0] != '\0') reregister_owner_gained(new_owner);
    });
    registry_observer observer;
    observer.adapter_announced = reregister_adapter_announced;
    registry_subscribe(observer);
}
