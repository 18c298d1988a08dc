#include "keeper/keeper.h"

#include <algorithm>
#include <cerrno>
#include <glib/gstdio.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "bus/bus.h"
#include "bus/bus_error.h"
#include "bus/bus_state.h"
#include "bus/registry.h"
#include "bus/remote_text.h"
#include "common/state_file.h"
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
kept_set kept;
std::vector<std::string> kept_changed;  // addresses changed since the main loop took the set
bool take_pending = false;               // an idle call will take them

// Set once at start-up; then the writers' (the command turn's).
std::string kept_file;
std::string journal_file;
std::string store_refused;    // why the state directory is not used; empty when it is
size_t journal_changes = 0;   // in the journal since the snapshot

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
    bool seen_connected = false;      // by this daemon: only then is there a loss to time
    std::map<std::string, std::string> characteristics;  // path -> UUID, under its path
    std::set<std::string> notifying;  // UUIDs started on this connection
    std::set<std::string> starting;   // StartNotify in flight
    std::set<std::string> missing;    // UUIDs reported missing on this connection
};

GDBusConnection* bus = nullptr;
bool started = false;
GVariant* start_list = nullptr;   // the start-up scan's object list, until keeper_start takes it
bool taking_start_list = false;   // keeper_start: the kept set is looked up in that list
std::map<std::string, kept_device> devices;  // by address
// Indexes of the devices, so that a signal or a timer costs the same whatever the set's size.
std::unordered_map<std::string, std::string> device_paths;    // device path -> address
std::unordered_map<std::string, std::string> characteristic_owners;  // characteristic path -> address
std::set<std::pair<keep_time, std::string>> due_order;        // planned attempts, earliest first
std::unordered_set<std::string> unseen_scanners;  // kept with --scan, and BlueZ has no object
std::vector<std::string> awaiting_lookup;         // added since the last object list was read
bool lookup_full = false;  // the next object list tells every device afresh, not only the added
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
    auto found = device_paths.find(path);
    if (found == device_paths.end()) return nullptr;
    auto device = devices.find(found->second);
    return device == devices.end() ? nullptr : &device->second;
}

// The kept device whose object is a parent of `path`.
kept_device* device_above(const std::string& path) {
    std::string parent = path;
    for (size_t slash; (slash = parent.rfind('/')) != std::string::npos && slash > 0;) {
        parent.resize(slash);
        if (kept_device* device = device_at(parent)) return device;
    }
    return nullptr;
}

void note_scan_state(kept_device& device) {
    if (device.wanted.scan && device.path.empty())
        unseen_scanners.insert(device.wanted.address);
    else
        unseen_scanners.erase(device.wanted.address);
}

void forget_characteristics(kept_device& device) {
    for (const auto& [path, uuid] : device.characteristics) characteristic_owners.erase(path);
    device.characteristics.clear();
}

// Every change of a device's path goes here, so that the indexes follow. Its characteristics
// lived under the old path.
void set_path(kept_device& device, const std::string& path) {
    if (device.path == path) return;
    if (!device.path.empty()) {
        device_paths.erase(device.path);
        forget_characteristics(device);
    }
    device.path = path;
    if (!path.empty()) device_paths[path] = device.wanted.address;
    note_scan_state(device);
}

void set_due(kept_device& device, keep_time due) {
    if (device.due == due) return;
    if (device.due != 0) due_order.erase({device.due, device.wanted.address});
    device.due = due;
    if (due != 0) due_order.emplace(due, device.wanted.address);
}

void evaluate(kept_device& device);
void lookup(bool full);

// ---- the one timer

void arm_timer();

gboolean on_timer(gpointer) {
    timer = 0;
    timer_at = 0;
    const keep_time at = now();
    // Earliest due first; the rest wait for the window.
    while (!due_order.empty() && due_order.begin()->first <= at && window.next_allowed(at) <= at) {
        kept_device& device = devices.at(due_order.begin()->second);
        set_due(device, 0);
        evaluate(device);
    }
    arm_timer();
    return G_SOURCE_REMOVE;
}

void arm_timer() {
    keep_time next = due_order.empty() ? 0 : due_order.begin()->first;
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
    // A device this daemon never saw connected was not lost: there is no time since a loss.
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
        for (const auto& [path, path_uuid] : device.characteristics)
            if (path_uuid == uuid) {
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
    const bool wanted = !unseen_scanners.empty() && bluez_present && adapter_powered;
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
    device.seen_connected = true;
    ++device.connection;
    device.notifying.clear();
    device.starting.clear();
    device.missing.clear();
    set_due(device, 0);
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
        set_path(*device, "");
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
    set_due(device, 0);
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
        set_due(device, 0);
        enable_notifications(device);
        return;
    }
    if (!device.lost) {
        device.lost = true;
        if (device.seen_connected) device.lost_at = now();
    }
    if (device.attempt) return;
    if (!bluez_present || !adapter_powered || device.path.empty()) {
        set_due(device, 0);
        update_discovery();
        return;
    }
    const keep_time at = now();
    keep_time due = at;
    if (device.last_start != 0) due = std::max(due, device.last_start + std::max(device.spacing, KEEP_MIN_SPACING));
    if (due <= at && window.next_allowed(at) <= at) {
        start_attempt(device, at);
    } else {
        set_due(device, due);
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
        // A lookup for devices kept since the last one leaves the others as their signals told.
        if (listing && device.looked_up && !lookup_full) return;
        set_path(device, path);
        device.resolved = vardict_bool(properties, "ServicesResolved");
        // A connection already known stays the same connection (its notifications stand).
        if (vardict_bool(properties, "Connected"))
            connected(device);
        else
            device.connected = false;
    } else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0) {
        kept_device* device = device_above(path);
        if (!device || (device->looked_up && listing && !lookup_full)) return;
        device->characteristics[path] = lower(string_of(properties, "UUID"));
        characteristic_owners[path] = device->wanted.address;
    } else if (g_strcmp0(interface, ADAPTER_IFACE) == 0 && adapter_path() == path) {
        adapter_powered = vardict_bool(properties, "Powered");
    }
}

void take_object_list(GVariant* reply, const GError* error);

void on_lookup(GObject* source, GAsyncResult* result, gpointer) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    lookup_running = false;
    if (lookup_again) {
        lookup_again = false;
        lookup(false);
        return;
    }
    take_object_list(reply, error);
}

// A GetManagedObjects reply (null when BlueZ gave none, with `error` when it said why), for the
// devices awaiting it, or for every device when the list was asked for whole.
void take_object_list(GVariant* reply, const GError* error) {
    const bool full = lookup_full;
    std::vector<std::string> added;
    added.swap(awaiting_lookup);
    if (!reply || !variant_has_type(reply, "(a{oa{sa{sv}}})", "GetManagedObjects reply")) {
        std::string name, message;
        if (error) error_parts(error, &name, &message);
        g_print("keep: no object list from %s: %s\n", BLUEZ_BUS_NAME, remote(message).c_str());
        // The devices then wait as unseen, for BlueZ to announce them (or for its next owner).
        lookup_full = false;
        for (auto& [address, device] : devices) device.looked_up = true;
        evaluate_all();
        return;
    }
    // A full list tells each device's state afresh; devices not in it are gone.
    if (full) {
        for (auto& [address, device] : devices) set_path(device, "");
        adapter_powered = false;
    }
    // Adapters, then devices, so that characteristics find the device above them.
    listing = true;
    if (devices.empty()) {
        // Nothing kept (the start-up list): only the adapter's power is of use, for later keeps.
        for_each_managed_interface(reply, [](const gchar* path, const gchar* interface, GVariant* properties) {
            if (g_strcmp0(interface, ADAPTER_IFACE) != 0 || adapter_path() != path) return true;
            learn_object(path, interface, properties);
            return false;
        });
    } else {
        for (const char* wanted : {ADAPTER_IFACE, DEVICE_IFACE, CHARACTERISTIC_IFACE})
            for_each_managed_interface(reply, [wanted](const gchar* path, const gchar* interface, GVariant* properties) {
                if (g_strcmp0(interface, wanted) == 0) learn_object(path, interface, properties);
                return true;
            });
    }
    listing = false;
    lookup_full = false;
    if (full) {
        for (auto& [address, device] : devices) {
            if (device.path.empty()) device.connected = device.resolved = false;
            device.looked_up = true;
        }
        evaluate_all();
        return;
    }
    for (const std::string& address : added) {
        auto found = devices.find(address);
        if (found == devices.end() || found->second.looked_up) continue;
        kept_device& device = found->second;
        if (device.path.empty()) device.connected = device.resolved = false;
        device.looked_up = true;
        evaluate(device);
    }
    update_discovery();
}

// `full`: every device's state afresh (a new owner of org.bluez); otherwise only the devices
// kept since the last list.
void lookup(bool full) {
    if (!started || taking_start_list) return;
    lookup_full = lookup_full || full;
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
            set_path(*device, "");
            disconnected(*device);
        } else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0) {
            auto owner = characteristic_owners.find(path);
            if (owner == characteristic_owners.end()) continue;
            auto found = devices.find(owner->second);
            if (found != devices.end()) found->second.characteristics.erase(path);
            characteristic_owners.erase(owner);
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
        set_path(device, "");
        device.resolved = false;
        if (device.attempt) g_cancellable_cancel(device.attempt);
        if (device.connected) disconnected(device);
    }
    adapter_powered = false;
    discovering_for_keeper = false;
    if (bluez_present) lookup(true);
    evaluate_all();
}

// ---- the kept set, taken over by the main loop

void drop_device(std::map<std::string, kept_device>::iterator entry) {
    kept_device& device = entry->second;
    if (device.attempt) g_cancellable_cancel(device.attempt);
    g_clear_object(&device.attempt);
    set_due(device, 0);
    set_path(device, "");
    unseen_scanners.erase(entry->first);
    generations.erase(entry->first);
    devices.erase(entry);
}

// The devices kept or forgotten since the last call; only those are looked at.
void take_kept_set() {
    std::vector<std::pair<std::string, std::unique_ptr<keep_request>>> changes;
    {
        std::lock_guard lock(kept_mutex);
        take_pending = false;
        for (std::string& address : kept_changed) {
            const keep_request* wanted = kept.find(address);
            changes.emplace_back(std::move(address), wanted ? std::make_unique<keep_request>(*wanted) : nullptr);
        }
        kept_changed.clear();
    }
    bool added = false;
    std::vector<std::string> touched;
    for (auto& [address, wanted] : changes) {
        auto found = devices.find(address);
        if (!wanted) {
            if (found != devices.end()) drop_device(found);
            continue;
        }
        if (found == devices.end()) {
            kept_device device;
            device.wanted = *wanted;
            note_scan_state(devices.emplace(address, std::move(device)).first->second);
            generations[address] = ++generation;
            awaiting_lookup.push_back(address);
            added = true;
        } else {
            found->second.wanted = *wanted;
            found->second.missing.clear();
            note_scan_state(found->second);
            touched.push_back(address);
        }
    }
    arm_timer();
    if (added) lookup(false);
    for (const std::string& address : touched)
        if (auto found = devices.find(address); found != devices.end()) evaluate(found->second);
    update_discovery();
}

gboolean take_kept_set_idle(gpointer) {
    take_kept_set();
    return G_SOURCE_REMOVE;
}

// Under kept_mutex: the main loop takes the change at its next turn.
void note_changed_locked(const std::string& address) {
    kept_changed.push_back(address);
    if (!take_pending) {
        take_pending = true;
        g_idle_add(take_kept_set_idle, nullptr);
    }
}

// A new snapshot of `set` and no journal; a failure leaves the journal, which holds every change.
void compact(const std::vector<keep_request>& set) {
    std::string error;
    if (!kept_store_save(kept_file, set, &error) || !kept_journal_remove(journal_file, &error)) {
        g_print("keep: %s; the journal holds the changes\n", error.c_str());
        return;
    }
    journal_changes = 0;
}

// Writes one change before the set takes it (the command turn keeps writers apart). The snapshot
// is written anew once the journal holds as many changes as the set has devices, so that its
// cost spreads over as many changes as it holds devices.
bool record_change(const kept_change& change, std::string* error) {
    if (!store_refused.empty()) {
        *error = store_refused;
        return false;
    }
    if (!kept_journal_append(journal_file, change, error)) {
        g_print("keep: %s\n", error->c_str());
        return false;
    }
    ++journal_changes;
    kept_set after;
    {
        std::lock_guard lock(kept_mutex);
        if (journal_changes < std::max<size_t>(16, kept.size())) return true;
        after = kept;
    }
    after.apply(change);
    compact(after.entries());
    return true;
}

// A wait's thread: "keep-connected" holds now for every kept device that BlueZ lists as
// connected on the adapter, so "keep ADDR; wait keep-connected ADDR" ends at once for a device
// that needed no attempt. Read from BlueZ's list and the shared set, not the main loop's state.
void keep_connected_states(const event_watch&, event_state_query& query, std::vector<event>* current) {
    GVariant* objects = query.bluez_objects();
    if (!objects) return;
    {
        std::lock_guard lock(kept_mutex);
        if (kept.empty()) return;
    }
    const std::string adapter = adapter_path();
    for_each_managed_interface(objects, [&](const gchar* path, const gchar* interface, GVariant* properties) {
        if (g_strcmp0(interface, DEVICE_IFACE) != 0 || !under(path, adapter) ||
            !vardict_bool(properties, "Connected"))
            return true;
        const std::string address = string_of(properties, "Address");
        if (!keeper_is_kept(address.c_str())) return true;
        event e("keep-connected");
        e.text("address", address.c_str()).text("path", path).number("attempts", 0).text("since_loss_ms", nullptr);
        current->push_back(std::move(e));
        return true;
    });
}

}  // namespace

namespace {

void put_aside(const std::string& file) {
    if (!g_file_test(file.c_str(), G_FILE_TEST_EXISTS) && !g_file_test(file.c_str(), G_FILE_TEST_IS_SYMLINK)) return;
    const std::string aside = file + ".bad";
    if (g_rename(file.c_str(), aside.c_str()) < 0)
        g_print("keep: cannot rename %s: %s\n", file.c_str(), g_strerror(errno));
}

}  // namespace

void keeper_load(const std::string& state_dir) {
    kept_file = state_dir + "/" + KEEP_FILE_NAME;
    journal_file = state_dir + "/" + KEEP_JOURNAL_NAME;
    std::string why;
    if (state_dir_check(state_dir, &why) == state_file_status::refused) {
        // Nothing of it is read or written: keep and forget fail until it is mended.
        store_refused = "the state directory " + state_dir + " is not used: " + why;
        g_print("keep: %s refused (%s): nothing kept, keep and forget fail\n", state_dir.c_str(), why.c_str());
        return;
    }
    std::vector<keep_request> read;
    kept_set set;
    std::string error;
    bool whole = kept_store_load(kept_file, &read, &error);
    if (whole) {
        for (const keep_request& entry : read) set.put(entry);
        whole = kept_journal_load(journal_file, &set, &journal_changes, &error);
        if (!whole) error = std::string(KEEP_JOURNAL_NAME) + ": " + error;
    }
    if (!whole) {
        // The snapshot and the journal are one set: neither is read without the other.
        g_print("keep: %s refused (%s): put aside as %s.bad, nothing kept\n", kept_file.c_str(), error.c_str(),
                kept_file.c_str());
        put_aside(kept_file);
        put_aside(journal_file);
        set = kept_set();
        journal_changes = 0;
    } else if (journal_changes > 0) {
        compact(set.entries());  // the next start reads one file again
    }
    if (!set.empty()) g_print("keep: %zu kept device(s) from %s\n", set.size(), kept_file.c_str());
    std::lock_guard lock(kept_mutex);
    kept = set;
    for (const std::string& address : kept.addresses()) kept_changed.push_back(address);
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
    g_autoptr(GVariant) list = std::exchange(start_list, nullptr);
    if (!list) {  // BlueZ gave the scan no list: ask again
        take_kept_set();
        lookup(true);
        return;
    }
    // The list the daemon's start-up scan already has: no second GetManagedObjects.
    taking_start_list = true;
    take_kept_set();
    taking_start_list = false;
    lookup_full = true;
    take_object_list(list, nullptr);
}

void keeper_objects_scanned(GVariant* managed_objects) {
    g_clear_pointer(&start_list, g_variant_unref);
    if (managed_objects) start_list = g_variant_ref(managed_objects);
}

bool keeper_keep(const keep_request& request, std::string* error) {
    if (!record_change(kept_change{false, request}, error)) return false;
    std::lock_guard lock(kept_mutex);
    kept.put(request);
    note_changed_locked(request.address);
    return true;
}

keeper_forget_result keeper_forget(const std::string& address, std::string* error) {
    {
        std::lock_guard lock(kept_mutex);
        if (!kept.find(address)) return keeper_forget_result::not_kept;
    }
    if (!record_change(kept_change{true, keep_request{address, {}, false}}, error))
        return keeper_forget_result::not_saved;
    std::lock_guard lock(kept_mutex);
    kept.erase(address);
    note_changed_locked(address);
    return keeper_forget_result::forgotten;
}

std::vector<std::string> keeper_addresses() {
    std::lock_guard lock(kept_mutex);
    return kept.addresses();
}

bool keeper_is_kept(const char* address) {
    if (!address) return false;
    std::lock_guard lock(kept_mutex);
    return kept.find(address) != nullptr;
}
