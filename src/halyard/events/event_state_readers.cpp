// The states BlueZ's objects hold now, read for the waits that begin after a state was reached
// (connected, disconnected, notify-state, adapter-changed with a property).
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/adapter_scope.h"
#include "bus/bus.h"
#include "events/daemon_events_internal.h"
#include "events/event_hub.h"
#include "events/event_states.h"

namespace {

// Device addresses of the same reply, by path, name the devices and their attributes.
std::unordered_map<std::string, std::string> addresses_in(GVariant* objects) {
    // Filled in a pass of its own, so that a lookup does not depend on a device coming before its
    // attributes in the reply. A device without an address is left out, and a later lookup then
    // ends in an empty string.
    std::unordered_map<std::string, std::string> addresses;
    for_each_managed_interface(objects, [&](const gchar* path, const gchar* interface, GVariant* properties) {
        if (g_strcmp0(interface, DEVICE_IFACE) == 0) {
            const std::string address = event_string_entry(properties, "Address");
            if (!address.empty()) addresses[path] = address;
        }
        return true;
    });
    return addresses;
}

// Finds the device that owns an attribute by cutting one path element at a time:
// ".../dev_X/service0010/char0011" is tried whole, then without "/char0011", then as ".../dev_X",
// which is in the map. The path is taken by value because it is shortened here.
std::string address_under(const std::unordered_map<std::string, std::string>& addresses, std::string path) {
    for (;;) {
        auto found = addresses.find(path);
        if (found != addresses.end()) return found->second;
        const size_t slash = path.rfind('/');
        // Ends the search at the top element or at a path without a slash; resizing to npos would
        // throw.
        if (slash == std::string::npos || slash == 0) return "";
        path.resize(slash);
    }
}


// Adds one event for each device whose Connected equals `connected`. When the reply is null
// nothing is added, so the wait goes on to live events.
void connection_states(event_state_query& query, std::vector<event>* current, bool connected) {
    GVariant* objects = query.bluez_objects();
    if (!objects) return;
    for_each_managed_interface(objects, [&](const gchar* path, const gchar* interface, GVariant* properties) {
        bool state = false;
        // The tests run left to right: `state` is compared only after event_bool_entry has filled
        // it, so a device without a Connected property is skipped and does not pass for a
        // disconnected one.
        if (g_strcmp0(interface, DEVICE_IFACE) != 0 || !adapter_drives(path) ||
            !event_bool_entry(properties, "Connected", &state) || state != connected)
            return true;
        event e(connected ? "connected" : "disconnected");
        e.text("address", event_or_null(event_string_entry(properties, "Address"))).text("path", path);
        e.text("adapter", adapter_name_of(path).c_str());
        current->push_back(std::move(e));
        return true;
    });
}

void connected_states(const event_watch&, event_state_query& query, std::vector<event>* current) {
    connection_states(query, current, true);
}

// Each listed device that is not connected counts, so with three known devices and one connected
// this adds two records. A wait that names no address is thus met by any of them; a device missing
// from the reply gives none.
void disconnected_states(const event_watch&, event_state_query& query, std::vector<event>* current) {
    connection_states(query, current, false);
}

// Reports notifications that are off as well as on; a wait tells them apart with a match such as
// "notifying=true". A characteristic without a Notifying property gives no record.
void notify_states(const event_watch&, event_state_query& query, std::vector<event>* current) {
    GVariant* objects = query.bluez_objects();
    if (!objects) return;
    const auto addresses = addresses_in(objects);
    for_each_managed_interface(objects, [&](const gchar* path, const gchar* interface, GVariant* properties) {
        bool notifying = false;
        if (g_strcmp0(interface, CHARACTERISTIC_IFACE) != 0 || !adapter_drives(path) ||
            !event_bool_entry(properties, "Notifying", &notifying))
            return true;
        event e("notify-state");
        e.text("address", event_or_null(address_under(addresses, path))).text("path", path);
        e.text("uuid", event_or_null(event_string_entry(properties, "UUID"))).boolean("notifying", notifying);
        current->push_back(std::move(e));
        return true;
    });
}

// The adapter's switches, as adapter-changed would report them. adapter-changed is a state
// only for a wait that names the property: a bare wait is for the next change of any.
void adapter_states(const event_watch& request, event_state_query& query, std::vector<event>* current) {
    // Only the field form counts: "property=Powered" passes in any ASCII case, a bare "Powered"
    // does not and waits for the next change. The test comes before bluez_objects(), so such a
    // wait costs no bus call here.
    bool names_property = false;
    for (const auto& match : request.matches)
        names_property = names_property || g_ascii_strncasecmp(match.c_str(), "property=", 9) == 0;
    if (!names_property) return;
    GVariant* objects = query.bluez_objects();
    if (!objects) return;
    for_each_managed_interface(objects, [&](const gchar* path, const gchar* interface, GVariant* properties) {
        if (g_strcmp0(interface, ADAPTER_IFACE) != 0 || !adapter_drives(path)) return true;
        // One event per property, because the matches must all hold within a single event:
        // "property=Powered" with "value=true" must not be met by Discoverable being true. A
        // property the adapter lacks is passed over and the others are still reported.
        for (const char* property : {"Powered", "Discoverable", "Pairable", "Discovering"}) {
            bool value = false;
            if (!event_bool_entry(properties, property, &value)) continue;
            event e("adapter-changed");
            e.text("adapter", path).text("property", property).boolean("value", value);
            current->push_back(std::move(e));
        }
        return true;
    });
}

}  // namespace

// Each name must equal the kind a wait asks for, since the table is searched by exact text.
// Calling this again replaces the entries and adds no duplicates.
void events_register_state_readers() {
    event_state_register("connected", connected_states);
    event_state_register("disconnected", disconnected_states);
    event_state_register("notify-state", notify_states);
    event_state_register("adapter-changed", adapter_states);
}
