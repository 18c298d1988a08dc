#include "keeper/keeper.h"

#include <algorithm>
#include <cerrno>
#include <glib/gstdio.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "bus/bus.h"
#include "bus/bus_error.h"
#include "bus/bus_state.h"
#include "bus/registry.h"
#include "bus/remote_text.h"
#include "events/event_hub.h"
#include "events/event_states.h"
#include "keeper/kept_store.h"

namespace {

// An LE Connect waits in the kernel until the peer advertises; BlueZ answers after its own
// time-out, so ours only guards against an answer that never comes.
constexpr int CONNECT_TIMEOUT_MS = 45000;
constexpr int CALL_TIMEOUT_MS = 25000;

// ---- the kept set, shared with the command threads

std::mutex kept_mutex;
std::vector<keep_request> kept;  // in the order first kept
std::string kept_file;           // set once at start-up

// ---- the rest lives in the main loop

struct kept_device {
    keep_request wanted;
    bool looked_up = false;  // BlueZ's object list has told its state since it was kept
    std::string path;  // the device object under the adapter; empty while BlueZ has none
    bool connected = false;
    bool resolved = false;
    bool lost = false;         // seen not connected since the last connection
    keep_time lost_at = 0;     // when it was lost (0: since the keeper started)
    unsigned attempts = 0;     // since the loss
    keep_time spacing = 0;     // between the starts of attempts; grows until a success
    keep_time last_start = 0;  // of the last attempt (0: none yet)
    keep_time due = 0;         // of the next attempt (0: none planned)
    std::string error_name;    // of the last failed attempt
    std::string error_message;
    GCancellable* attempt = nullptr;  // the Connect in flight
    unsigned connection = 0;          // counts connections, to drop late StartNotify answers
    std::set<std::string> notifying;  // UUIDs started on this connection
    std::set<std::string> starting;   // StartNotify in flight
    std::set<std::string> missing;    // UUIDs reported missing on this connection
};

GDBusConnection* bus = nullptr;
bool started = false;
std::map<std::string, kept_device> devices;          // by address
std::map<std::string, std::string> characteristics;  // path -> UUID, under kept devices
bool bluez_present = false;
bool adapter_powered = false;
keep_rate_window window;
guint timer = 0;
keep_time timer_at = 0;
bool lookup_running = false;
bool lookup_again = false;
bool listing = false;  // walking an object list: its characteristics come after its devices
bool discovering_for_keeper = false;
bool discovery_call = false;
unsigned generation = 0;  // of kept_device entries, so that a forgotten one's answers are dropped

keep_time now() { return g_get_monotonic_time(); }

std::string adapter_path() {
    const gchar* adapter = m_adapter.load();
    return adapter ? adapter : "";
}

bool under(const std::string& path, const std::string& parent) {
    return !parent.empty() && path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

std::string lower(std::string text) {
    for (char& c : text) c = g_ascii_tolower(c);
    return text;
}

std::string remote(const std::string& text) { return escape_remote_text(text.data(), text.size()); }

// The D-Bus name and BlueZ's message of a failed call; the daemon's own failures (a time-out)
// carry the daemon's names for them, as in the scripting protocol's results.
void error_parts(const GError* error, std::string* name, std::string* message) {
    bus_failure failure = bus_failure_of(error);
    *name = std::move(failure.name);
    *message = std::move(failure.message);
}

kept_device* device_at(const std::string& path) {
    if (path.empty()) return nullptr;
    for (auto& [address, device] : devices)
        if (device.path == path) return &device;
    return nullptr;
}

kept_device* device_above(const std::string& path) {
    for (auto& [address, device] : devices)
        if (under(path, device.path)) return &device;
    return nullptr;
}

void evaluate(kept_device& device);
void lookup();

// ---- the one timer

void arm_timer();

gboolean on_timer(gpointer) {
    timer = 0;
    timer_at = 0;
    const keep_time at = now();
    std::vector<kept_device*> due;
    for (auto& [address, device] : devices)
        if (device.due != 0 && device.due <= at) due.push_back(&device);
    std::sort(due.begin(), due.end(), [](const kept_device* a, const kept_device* b) { return a->due < b->due; });
    for (kept_device* device : due) {
        if (window.next_allowed(at) > at) break;  // the rest wait for the window
        device->due = 0;
        evaluate(*device);
    }
    arm_timer();
    return G_SOURCE_REMOVE;
}

void arm_timer() {
    keep_time next = 0;
    for (auto& [address, device] : devices)
        if (device.due != 0 && (next == 0 || device.due < next)) next = device.due;
    if (next != 0) next = std::max(next, window.next_allowed(next));
    if (next == timer_at && (timer != 0 || next == 0)) return;
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    timer_at = next;
    if (next == 0) return;
    const keep_time wait = std::max<keep_time>(0, next - now());
    // Rounded up: a timer that fires a little early would only arm itself again.
    timer = g_timeout_add(static_cast<guint>((wait + 999) / 1000), on_timer, nullptr);
}

// ---- events and lines

void publish_attempt(const kept_device& device, const char* previous_class) {
    if (!event_hub_active()) return;
    event e("keep-attempt");
    e.text("address", device.wanted.address.c_str()).text("path", device.path.c_str());
    e.number("attempt", device.attempts);
    e.text("error", device.error_name.empty() ? nullptr : device.error_name.c_str());
    e.text("message", device.error_message.empty() ? nullptr : device.error_message.c_str());
    e.text("class", previous_class);
    // The soonest the next attempt can come should this one fail.
    e.number("next_in_ms", keep_next_spacing(device.spacing, keep_class::transient) / 1000);
    event_publish(std::move(e));
}

void publish_connected(const kept_device& device) {
    const keep_time since = device.lost_at ? now() - device.lost_at : -1;
    if (since >= 0)
        g_print("keep: %s connected after %u attempt(s), %.1f s after the loss\n", device.wanted.address.c_str(),
                device.attempts, static_cast<double>(since) / KEEP_SECOND);
    else
        g_print("keep: %s connected after %u attempt(s)\n", device.wanted.address.c_str(), device.attempts);
    if (!event_hub_active()) return;
    event e("keep-connected");
    e.text("address", device.wanted.address.c_str()).text("path", device.path.c_str());
    e.number("attempts", device.attempts);
    if (since >= 0)
        e.number("since_loss_ms", since / 1000);
    else
        e.text("since_loss_ms", nullptr);
    event_publish(std::move(e));
}

// ---- notifications, once the services are resolved

struct notify_call {
    std::string address;
    std::string uuid;
    unsigned generation;
    unsigned connection;
};

std::map<std::string, unsigned> generations;  // address -> generation of its entry

kept_device* still_there(const std::string& address, unsigned entry_generation) {
    auto found = devices.find(address);
    auto generation_of = generations.find(address);
    if (found == devices.end() || generation_of == generations.end() || generation_of->second != entry_generation)
        return nullptr;
    return &found->second;
}

void on_start_notify(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<notify_call> call(static_cast<notify_call*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    kept_device* device = still_there(call->address, call->generation);
    if (!device || device->connection != call->connection) return;
    device->starting.erase(call->uuid);
    std::string name, message;
    if (error) error_parts(error, &name, &message);
    // A session of ours that BlueZ kept over the reconnection answers "in progress".
    if (!error || bus_error_from_name(name) == bus_error::in_progress) {
        device->notifying.insert(call->uuid);
        g_print("keep: %s notifies %s\n", call->address.c_str(), call->uuid.c_str());
        return;
    }
    g_print("keep: %s: StartNotify of %s failed: %s: %s\n", call->address.c_str(), call->uuid.c_str(),
            name.c_str(), remote(message).c_str());
}

void enable_notifications(kept_device& device) {
    if (listing || !device.connected || !device.resolved || device.path.empty()) return;
    for (const std::string& uuid : device.wanted.notify) {
        if (device.notifying.count(uuid) || device.starting.count(uuid)) continue;
        std::string characteristic;
        for (const auto& [path, path_uuid] : characteristics)
            if (path_uuid == uuid && under(path, device.path)) {
                characteristic = path;
                break;
            }
        if (characteristic.empty()) {
            // Its object may still be on its way: tried again when one appears.
            if (device.missing.insert(uuid).second)
                g_print("keep: %s has no characteristic %s yet\n", device.wanted.address.c_str(), uuid.c_str());
            continue;
        }
        device.starting.insert(uuid);
        auto* call = new notify_call{device.wanted.address, uuid, generations[device.wanted.address], device.connection};
        g_dbus_connection_call(bus, BLUEZ_BUS_NAME, characteristic.c_str(), CHARACTERISTIC_IFACE, "StartNotify",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, on_start_notify,
                               call);
    }
}

// ---- discovery for kept devices that asked for it

void on_discovery_call(GObject* source, GAsyncResult* result, gpointer data) {
    const bool starting = GPOINTER_TO_INT(data) != 0;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    discovery_call = false;
    if (starting && !error) {
        discovering_for_keeper = true;
        g_print("keep: discovery started to find kept devices\n");
    } else if (error && starting) {
        std::string name, message;
        error_parts(error, &name, &message);
        g_print("keep: discovery not started: %s: %s\n", name.c_str(), remote(message).c_str());
    }
}

void update_discovery() {
    bool wanted = false;
    for (auto& [address, device] : devices)
        wanted = wanted || (device.wanted.scan && device.path.empty());
    wanted = wanted && bluez_present && adapter_powered;
    const std::string adapter = adapter_path();
    if (discovery_call || adapter.empty() || wanted == discovering_for_keeper) return;
    if (!wanted && !bluez_present) {
        discovering_for_keeper = false;  // it ended with its owner
        return;
    }
    discovery_call = true;
    if (!wanted) {
        discovering_for_keeper = false;
        g_print("keep: discovery stopped: every kept device is seen\n");
    }
    g_dbus_connection_call(bus, BLUEZ_BUS_NAME, adapter.c_str(), ADAPTER_IFACE,
                           wanted ? "StartDiscovery" : "StopDiscovery", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                           CALL_TIMEOUT_MS, nullptr, on_discovery_call, GINT_TO_POINTER(wanted ? 1 : 0));
}

// ---- connection attempts

struct connect_call {
    std::string address;
    unsigned generation;
};

void connected(kept_device& device) {
    if (device.connected && !device.lost) return;
    device.connected = true;
    ++device.connection;
    device.notifying.clear();
    device.starting.clear();
    device.missing.clear();
    device.due = 0;
    if (device.lost) publish_connected(device);
    device.lost = false;
    device.lost_at = 0;
    device.attempts = 0;
    device.spacing = 0;
    device.error_name.clear();
    device.error_message.clear();
    enable_notifications(device);
}

void disconnected(kept_device& device) {
    device.connected = false;
    device.resolved = false;
    evaluate(device);
}

void on_connect(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<connect_call> call(static_cast<connect_call*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    kept_device* device = still_there(call->address, call->generation);
    if (!device) return;
    g_clear_object(&device->attempt);
    if (bus_error_of(error) == bus_error::cancelled) {
        evaluate(*device);
        return;
    }
    std::string name, message;
    keep_class failure = keep_class::connected;
    if (error) {
        error_parts(error, &name, &message);
        failure = keep_classify(name, message);
    }
    // BlueZ may have connected it meanwhile (its own reconnection): the failure is moot.
    if (failure == keep_class::connected || device->connected) {
        connected(*device);
        return;
    }
    device->error_name = name;
    device->error_message = message;
    // Not ready while the adapter reads as powered: the power is on its way, or BlueZ refuses
    // for a reason of its own. Either way a pause, not a wait for a change that may not come.
    if (failure == keep_class::adapter_off && adapter_powered) failure = keep_class::refused;
    if (failure == keep_class::gone) {
        device->path.clear();
        device->resolved = false;
    }
    device->spacing = keep_next_spacing(device->spacing, failure);
    std::string next;
    if (failure == keep_class::gone)
        next = "waiting for it to be seen again";
    else if (failure == keep_class::adapter_off)
        next = "waiting for the adapter to be powered";
    else if (failure == keep_class::no_bluez)
        next = "waiting for org.bluez";
    else
        next = "next attempt in " + std::to_string(device->spacing / 1000) + " ms";
    g_print("keep: %s not connected (attempt %u): %s: %s; %s\n", device->wanted.address.c_str(), device->attempts,
            name.c_str(), remote(message).c_str(), next.c_str());
    evaluate(*device);
}

void start_attempt(kept_device& device, keep_time at) {
    const std::string previous_class =
        device.error_name.empty() ? "" : keep_class_name(keep_classify(device.error_name, device.error_message));
    device.due = 0;
    ++device.attempts;
    device.last_start = at;
    window.note_start(at);
    publish_attempt(device, previous_class.empty() ? nullptr : previous_class.c_str());
    g_print("keep: connecting %s (attempt %u)\n", device.wanted.address.c_str(), device.attempts);
    device.attempt = g_cancellable_new();
    g_dbus_connection_call(bus, BLUEZ_BUS_NAME, device.path.c_str(), DEVICE_IFACE, "Connect", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, CONNECT_TIMEOUT_MS, device.attempt, on_connect,
                           new connect_call{device.wanted.address, generations[device.wanted.address]});
}

// What a kept device needs now: nothing while connected or while an attempt runs; a wait
// while BlueZ, the adapter or the device is missing; otherwise an attempt, now or when the
// spacing and the window allow.
void evaluate(kept_device& device) {
    if (!started || !device.looked_up) return;
    if (device.connected) {
        device.due = 0;
        enable_notifications(device);
        return;
    }
    if (!device.lost) {
        device.lost = true;
        device.lost_at = device.lost_at ? device.lost_at : now();
    }
    if (device.attempt) return;
    if (!bluez_present || !adapter_powered || device.path.empty()) {
        device.due = 0;
        update_discovery();
        return;
    }
    const keep_time at = now();
    keep_time due = at;
    if (device.last_start != 0) due = std::max(due, device.last_start + std::max(device.spacing, KEEP_MIN_SPACING));
    if (due <= at && window.next_allowed(at) <= at) {
        start_attempt(device, at);
    } else {
        device.due = due;
        arm_timer();
    }
    update_discovery();
}

void evaluate_all() {
    for (auto& [address, device] : devices) evaluate(device);
    update_discovery();
}

// ---- what BlueZ says

std::string string_of(GVariant* properties, const char* key) {
    g_autofree gchar* text = vardict_dup_string(properties, key);
    return text ? text : "";
}

// A Device1 or characteristic object, from the object list or an InterfacesAdded.
void learn_object(const gchar* path, const gchar* interface, GVariant* properties) {
    if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
        if (!under(path, adapter_path())) return;
        auto found = devices.find(string_of(properties, "Address"));
        if (found == devices.end()) return;
        kept_device& device = found->second;
        device.path = path;
        device.resolved = vardict_bool(properties, "ServicesResolved");
        // A connection already known stays the same connection (its notifications stand).
        if (vardict_bool(properties, "Connected"))
            connected(device);
        else
            device.connected = false;
    } else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0) {
        kept_device* device = device_above(path);
        if (!device) return;
        characteristics[path] = lower(string_of(properties, "UUID"));
    } else if (g_strcmp0(interface, ADAPTER_IFACE) == 0 && adapter_path() == path) {
        adapter_powered = vardict_bool(properties, "Powered");
    }
}

void on_lookup(GObject* source, GAsyncResult* result, gpointer) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    lookup_running = false;
    if (lookup_again) {
        lookup_again = false;
        lookup();
        return;
    }
    if (!reply || !variant_has_type(reply, "(a{oa{sa{sv}}})", "GetManagedObjects reply")) {
        std::string name, message;
        if (error) error_parts(error, &name, &message);
        g_print("keep: no object list from %s: %s\n", BLUEZ_BUS_NAME, remote(message).c_str());
        // The devices then wait as unseen, for BlueZ to announce them (or for its next owner).
        for (auto& [address, device] : devices) device.looked_up = true;
        evaluate_all();
        return;
    }
    // The list tells each device's state afresh; devices not in it are gone.
    for (auto& [address, device] : devices) device.path.clear();
    characteristics.clear();
    adapter_powered = false;
    // Adapters, then devices, so that characteristics find the device above them.
    listing = true;
    for (const char* wanted : {ADAPTER_IFACE, DEVICE_IFACE, CHARACTERISTIC_IFACE})
        for_each_managed_interface(reply, [wanted](const gchar* path, const gchar* interface, GVariant* properties) {
            if (g_strcmp0(interface, wanted) == 0) learn_object(path, interface, properties);
            return true;
        });
    listing = false;
    for (auto& [address, device] : devices) {
        if (device.path.empty()) device.connected = device.resolved = false;
        device.looked_up = true;
    }
    evaluate_all();
}

void lookup() {
    if (!started) return;
    if (lookup_running) {
        lookup_again = true;
        return;
    }
    lookup_running = true;
    g_dbus_connection_call(bus, BLUEZ_BUS_NAME, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, on_lookup, nullptr);
}

void on_interfaces_added(GVariant* parameters) {
    if (!started || devices.empty()) return;
    const gchar* path;
    g_autoptr(GVariantIter) interfaces = nullptr;
    g_variant_get(parameters, "(&oa{sa{sv}})", &path, &interfaces);
    for_each_interface(interfaces, [path](const gchar* interface, GVariant* properties) {
        const bool adapter = g_strcmp0(interface, ADAPTER_IFACE) == 0;
        learn_object(path, interface, properties);
        if (adapter) {
            evaluate_all();
        } else if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
            if (kept_device* device = device_at(path)) evaluate(*device);
            update_discovery();
        } else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0) {
            if (kept_device* device = device_above(path)) enable_notifications(*device);
        }
        return true;
    });
}

void on_interfaces_removed(GVariant* parameters) {
    if (!started || devices.empty()) return;
    const gchar* path;
    g_autoptr(GVariantIter) interfaces = nullptr;
    g_variant_get(parameters, "(&oas)", &path, &interfaces);
    const gchar* interface;
    while (g_variant_iter_next(interfaces, "&s", &interface)) {
        if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
            kept_device* device = device_at(path);
            if (!device) continue;
            g_print("keep: %s is gone from %s: waiting for it to be seen again\n", device->wanted.address.c_str(),
                    BLUEZ_BUS_NAME);
            device->path.clear();
            for (auto entry = characteristics.begin(); entry != characteristics.end();)
                entry = under(entry->first, path) ? characteristics.erase(entry) : std::next(entry);
            disconnected(*device);
        } else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0) {
            characteristics.erase(path);
        } else if (g_strcmp0(interface, ADAPTER_IFACE) == 0 && adapter_path() == path) {
            adapter_powered = false;
            evaluate_all();
        }
    }
}

void on_properties_changed(const gchar* path, GVariant* parameters) {
    if (!started || devices.empty()) return;
    const properties_change change(parameters);
    const gchar* interface = change.interface();
    GVariant* changed = change.changed();
    gboolean value = FALSE;
    if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
        kept_device* device = device_at(path);
        if (!device) return;
        if (g_variant_lookup(changed, "ServicesResolved", "b", &value)) device->resolved = value;
        if (g_variant_lookup(changed, "Connected", "b", &value)) {
            if (value)
                connected(*device);
            else if (device->connected) {
                g_print("keep: %s disconnected\n", device->wanted.address.c_str());
                disconnected(*device);
            }
        }
        enable_notifications(*device);
    } else if (g_strcmp0(interface, ADAPTER_IFACE) == 0 && adapter_path() == path) {
        if (g_variant_lookup(changed, "Powered", "b", &value)) {
            adapter_powered = value;
            evaluate_all();
        }
        if (g_variant_lookup(changed, "Discovering", "b", &value) && !value) discovering_for_keeper = false;
    }
}

void on_owner_changed(const gchar*, const gchar* new_owner) {
    if (!started) return;
    bluez_present = new_owner[0] != '\0';
    for (auto& [address, device] : devices) {
        // Its objects went with the old owner; the new one's list tells them again.
        device.path.clear();
        device.resolved = false;
        if (device.attempt) g_cancellable_cancel(device.attempt);
        if (device.connected) disconnected(device);
    }
    characteristics.clear();
    adapter_powered = false;
    discovering_for_keeper = false;
    if (bluez_present) lookup();
    evaluate_all();
}

// ---- the kept set, taken over by the main loop

void take_kept_set() {
    std::vector<keep_request> wanted;
    {
        std::lock_guard lock(kept_mutex);
        wanted = kept;
    }
    bool added = false;
    for (auto entry = devices.begin(); entry != devices.end();) {
        const bool still = std::any_of(wanted.begin(), wanted.end(),
                                       [&](const keep_request& r) { return r.address == entry->first; });
        if (still) {
            ++entry;
            continue;
        }
        if (entry->second.attempt) g_cancellable_cancel(entry->second.attempt);
        g_clear_object(&entry->second.attempt);
        generations.erase(entry->first);
        entry = devices.erase(entry);
    }
    for (const keep_request& request : wanted) {
        auto found = devices.find(request.address);
        if (found == devices.end()) {
            kept_device device;
            device.wanted = request;
            devices.emplace(request.address, std::move(device));
            generations[request.address] = ++generation;
            added = true;
        } else {
            found->second.wanted = request;
            found->second.missing.clear();
        }
    }
    arm_timer();
    if (added) lookup();
    evaluate_all();
}

gboolean take_kept_set_idle(gpointer) {
    take_kept_set();
    return G_SOURCE_REMOVE;
}

bool save_locked(const std::vector<keep_request>& set, std::string* error) {
    if (kept_store_save(kept_file, set, error)) return true;
    g_print("keep: cannot write %s: %s\n", kept_file.c_str(), error->c_str());
    return false;
}

// A wait's thread: "keep-connected" holds now for every kept device that BlueZ lists as
// connected on the adapter, so "keep ADDR; wait keep-connected ADDR" ends at once for a device
// that needed no attempt. Read from BlueZ's list and the shared set, not the main loop's state.
void keep_connected_states(const event_watch&, event_state_query& query, std::vector<event>* current) {
    GVariant* objects = query.bluez_objects();
    const std::vector<std::string> addresses = keeper_addresses();
    if (!objects || addresses.empty()) return;
    const std::string adapter = adapter_path();
    for_each_managed_interface(objects, [&](const gchar* path, const gchar* interface, GVariant* properties) {
        if (g_strcmp0(interface, DEVICE_IFACE) != 0 || !under(path, adapter) ||
            !vardict_bool(properties, "Connected"))
            return true;
        const std::string address = string_of(properties, "Address");
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) return true;
        event e("keep-connected");
        e.text("address", address.c_str()).text("path", path).number("attempts", 0).text("since_loss_ms", nullptr);
        current->push_back(std::move(e));
        return true;
    });
}

}  // namespace

void keeper_load(const std::string& state_dir) {
    kept_file = state_dir + "/" + KEEP_FILE_NAME;
    std::vector<keep_request> read;
    std::string error;
    if (!kept_store_load(kept_file, &read, &error)) {
        const std::string aside = kept_file + ".bad";
        g_print("keep: %s refused (%s): put aside as %s, nothing kept\n", kept_file.c_str(), error.c_str(),
                aside.c_str());
        if (g_rename(kept_file.c_str(), aside.c_str()) < 0)
            g_print("keep: cannot rename %s: %s\n", kept_file.c_str(), g_strerror(errno));
    }
    if (!read.empty()) g_print("keep: %zu kept device(s) from %s\n", read.size(), kept_file.c_str());
    std::lock_guard lock(kept_mutex);
    kept = std::move(read);
}

void keeper_subscribe() {
    event_state_register("keep-connected", keep_connected_states);
    bluez_owner_subscribe(on_owner_changed);
    registry_observer observer;
    observer.interfaces_added = on_interfaces_added;
    observer.interfaces_removed = on_interfaces_removed;
    observer.properties_changed = on_properties_changed;
    registry_subscribe(observer);
}

void keeper_start(GDBusConnection* conn) {
    bus = conn;
    started = true;
    bluez_present = !bluez_owner().empty();
    take_kept_set();
    lookup();
}

bool keeper_keep(const keep_request& request, std::string* error) {
    // Commands hold the command turn, so writers never race; the lock guards the readers.
    std::vector<keep_request> set;
    {
        std::lock_guard lock(kept_mutex);
        set = kept;
    }
    auto found = std::find_if(set.begin(), set.end(), [&](const keep_request& r) { return r.address == request.address; });
    if (found != set.end())
        *found = request;
    else
        set.push_back(request);
    if (!save_locked(set, error)) return false;
    {
        std::lock_guard lock(kept_mutex);
        kept = std::move(set);
    }
    g_idle_add(take_kept_set_idle, nullptr);
    return true;
}

keeper_forget_result keeper_forget(const std::string& address, std::string* error) {
    std::vector<keep_request> set;
    {
        std::lock_guard lock(kept_mutex);
        set = kept;
    }
    auto found = std::find_if(set.begin(), set.end(), [&](const keep_request& r) { return r.address == address; });
    if (found == set.end()) return keeper_forget_result::not_kept;
    set.erase(found);
    if (!save_locked(set, error)) return keeper_forget_result::not_saved;
    {
        std::lock_guard lock(kept_mutex);
        kept = std::move(set);
    }
    g_idle_add(take_kept_set_idle, nullptr);
    return keeper_forget_result::forgotten;
}

std::vector<std::string> keeper_addresses() {
    std::lock_guard lock(kept_mutex);
    std::vector<std::string> addresses;
    for (const keep_request& entry : kept) addresses.push_back(entry.address);
    return addresses;
}

bool keeper_is_kept(const char* address) {
    if (!address) return false;
    std::lock_guard lock(kept_mutex);
    return std::any_of(kept.begin(), kept.end(), [address](const keep_request& r) { return r.address == address; });
}
