// The events of the daemon's own GATT application: reads, writes and requests of its
// attributes, subscriptions, notifications and indications sent, and the centrals that use it.
#include <mutex>
#include <string>
#include <unordered_map>

#include "bus/bus_state.h"
#include "common/identifiers.h"
#include "events/daemon_events.h"
#include "events/daemon_events_internal.h"
#include "events/event_hub.h"

namespace {

// Held only while the map is touched; the events are built and published after it is released.
std::mutex centrals_mutex;
// The centrals seen using the daemon's own attributes (device path to the MTU BlueZ gave, 0 for
// none), until BlueZ reports them disconnected. Under centrals_mutex.
std::unordered_map<std::string, int> server_centrals;
// A null sender counts as remote.
bool is_local(const gchar* sender) { return sender && g_strcmp0(sender, serv_unique_name) == 0; }

// The "device" option of a call on the daemon's own objects: the remote device's path.
void add_remote_device(event& e, GVariant* options) {
    // The lookup gives a new reference, which g_autoptr drops, and null when the option is absent
    // or is no object path.
    g_autoptr(GVariant) device =
        options ? g_variant_lookup_value(options, "device", G_VARIANT_TYPE_OBJECT_PATH) : nullptr;
    // Without a device both fields are still added, as nulls, so the event keeps the same fields.
    const std::string path = device ? g_variant_get_string(device, nullptr) : "";
    e.text("device", event_or_null(path));
    e.text("address", path.empty() ? nullptr : event_or_null(event_address_of(path)));
}

// Where an attribute of the daemon's own tree sits, and the "offset" option of the access.
void add_attribute_place(event& e, const gchar* service_uuid, const gchar* characteristic_uuid,
                         GVariant* options) {
    e.text("service", service_uuid);
    // Left out altogether when null, unlike the fields that are published as null.
    if (characteristic_uuid) e.text("characteristic", characteristic_uuid);
    g_autoptr(GVariant) offset =
        options ? g_variant_lookup_value(options, "offset", G_VARIANT_TYPE_UINT16) : nullptr;
    // An access without the option starts at the beginning of the value, hence 0.
    e.number("offset", offset ? g_variant_get_uint16(offset) : 0);
}

// An attribute of the daemon's own tree: its path, its 128-bit UUID and the short form (null
// when it has none).
void add_own_attribute(event& e, const gchar* path, const gchar* uuid) {
    e.text("path", path).text("uuid", uuid);
    const std::string short_form = bt_uuid_short(uuid);
    e.text("short_uuid", short_form.empty() ? nullptr : short_form.c_str());
}

}  // namespace

// A central that used the daemon's attributes has gone: "server-disconnected".
void events_central_gone(const gchar* path) {
    {
        // The erase decides who reports: a device that never used the daemon's attributes is not
        // in the map and gives no event, and a second report of the same disconnection finds the
        // entry gone. It runs before the check for watchers, so the map stays right while nobody
        // listens.
        std::lock_guard lock(centrals_mutex);
        if (!server_centrals.erase(path)) return;
    }
    const std::string address = event_address_of(path);
    if (!event_hub_active()) return;
    event e("server-disconnected");
    e.text("address", event_or_null(address)).text("path", path);
    event_publish(std::move(e));
}

void events_central_changed(const gchar* path, GVariant* changed) {
    gboolean connected = TRUE;
    // The lookup is false when this change does not carry Connected, so changes of other
    // properties leave the central in the map.
    if (g_variant_lookup(changed, "Connected", "b", &connected) && !connected) events_central_gone(path);
}

// Parameters of another shape do not stop the event: the options are then null, which gives offset
// 0 and a null device and address. A write, by contrast, is dropped when its shape is wrong.
void events_server_read(const gchar* sender, const gchar* path, const gchar* uuid,
                        GVariant* parameters, const gchar* service_uuid,
                        const gchar* characteristic_uuid) {
    if (!event_hub_active()) return;
    g_autoptr(GVariant) options =
        parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"))
            ? g_variant_get_child_value(parameters, 0)
            : nullptr;
    // Room for the nine fields at most that follow: three from add_own_attribute, three from
    // add_attribute_place, two from add_remote_device, and "local".
    event e("server-read", 10);
    add_own_attribute(e, path, uuid);
    add_attribute_place(e, service_uuid, characteristic_uuid, options);
    add_remote_device(e, options);
    e.boolean("local", is_local(sender));
    event_publish(std::move(e));
}

namespace {

// The fields of a write to the daemon's own attribute, accepted or refused.
bool fill_server_write(event& e, const gchar* sender, const gchar* path, const gchar* uuid,
                       GVariant* parameters, const gchar* service_uuid,
                       const gchar* characteristic_uuid) {
    // The type is checked before the children are taken, since g_variant_get_child_value requires
    // a container with that index. On false nothing has been added to the event and both callers
    // drop it.
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(aya{sv})"))) return false;
    g_autoptr(GVariant) bytes = g_variant_get_child_value(parameters, 0);
    g_autoptr(GVariant) options = g_variant_get_child_value(parameters, 1);
    add_own_attribute(e, path, uuid);
    add_attribute_place(e, service_uuid, characteristic_uuid, options);
    add_remote_device(e, options);
    event_add_bytes(e, "value", bytes);
    e.boolean("local", is_local(sender));
    return true;
}

}  // namespace

void events_server_write(const gchar* sender, const gchar* path, const gchar* uuid,
                         GVariant* parameters, const gchar* service_uuid,
                         const gchar* characteristic_uuid) {
    if (!event_hub_active()) return;
    event e("server-write", 11);
    if (fill_server_write(e, sender, path, uuid, parameters, service_uuid, characteristic_uuid))
        event_publish(std::move(e));
}

void events_server_write_refused(const gchar* sender, const gchar* path, const gchar* uuid,
                                 GVariant* parameters, const server_refusal& refusal,
                                 const gchar* service_uuid, const gchar* characteristic_uuid) {
    if (!event_hub_active()) return;
    // Room for the fields of an accepted write plus the three on the refusal added below.
    event e("server-write-refused", 14);
    if (!fill_server_write(e, sender, path, uuid, parameters, service_uuid, characteristic_uuid))
        return;
    e.text("reason", refusal.reason).text("error", refusal.error_name);
    e.number("att_error", refusal.att_code);
    event_publish(std::move(e));
}

// Notes a central at its first access and publishes "server-connected" once; events_central_gone
// removes the entry, so the next access after that announces it again. Calls from the daemon's own
// connection and accesses that name no device are ignored.
void events_server_access(const gchar* sender, GVariant* options) {
    if (is_local(sender) || !options || !g_variant_is_of_type(options, G_VARIANT_TYPE_VARDICT)) return;
    const gchar* device = nullptr;
    // "&o" lends a pointer into `options`: it is not freed here and is good only while `options`
    // lives.
    if (!g_variant_lookup(options, "device", "&o", &device)) return;
    guint16 mtu = 0;
    const bool has_mtu = g_variant_lookup(options, "mtu", "q", &mtu);
    {
        std::lock_guard lock(centrals_mutex);
        // Looking up and inserting are one step under the lock, so two threads serving the same
        // central publish one event. For example, a first access with MTU 517 stores 517 and goes
        // on to publish; a later one without an MTU keeps 517, and one with 185 stores 185, both
        // silently.
        auto [entry, added] = server_centrals.try_emplace(device, has_mtu ? mtu : 0);
        if (!added) {
            if (has_mtu) entry->second = mtu;
            return;
        }
    }
    const std::string address = event_address_of(device);
    // Comes after the insertion, so a central first seen while nobody watched is known but is not
    // announced to a watcher that arrives later; its "server-disconnected" still is.
    if (!event_hub_active()) return;
    event e("server-connected");
    e.text("address", event_or_null(address)).text("path", device);
    if (has_mtu) e.number("mtu", mtu);
    else e.text("mtu", nullptr);
    event_publish(std::move(e));
}

void events_server_indication_end(const gchar* path, const gchar* uuid, const gchar* service_uuid,
                                  bool confirmed, int64_t elapsed_us) {
    if (!event_hub_active()) return;
    event e(confirmed ? "server-indication-confirmed" : "server-indication-lost");
    add_own_attribute(e, path, uuid);
    e.text("service", service_uuid);
    // A negative time means that there is none to report and becomes null; 0 is a real value.
    if (elapsed_us >= 0) e.number("elapsed_us", elapsed_us);
    else e.text("elapsed_us", nullptr);
    event_publish(std::move(e));
}

void events_server_request(const gchar* path, const gchar* uuid, GVariant* parameters,
                           const server_request& request) {
    // A read carries only the options and a write has the bytes before them, so the kind of
    // request fixes both the signature checked here and the child index used below.
    const char* type = request.read ? "(a{sv})" : "(aya{sv})";
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(type))) return;
    event e(request.read ? "server-read-request" : "server-write-request", 16);
    g_autoptr(GVariant) options = g_variant_get_child_value(parameters, request.read ? 0 : 1);
    e.number("id", static_cast<int64_t>(request.id));
    add_own_attribute(e, path, uuid);
    add_attribute_place(e, request.service_uuid, request.characteristic_uuid, options);
    guint16 mtu = 0;
    if (g_variant_lookup(options, "mtu", "q", &mtu)) e.number("mtu", mtu);
    else e.text("mtu", nullptr);
    add_remote_device(e, options);
    // BlueZ names the link's type ("LE", "BR/EDR"), not its security level: the encrypt-,
    // encrypt-authenticated- and secure- flags are what BlueZ checks before it asks.
    const gchar* link = nullptr;
    // When the option is missing `link` stays null and is published as null. The text is borrowed
    // from `options`, which lives to the end of the function.
    g_variant_lookup(options, "link", "&s", &link);
    e.text("link", link);
    if (!request.read) {
        const gchar* write_type = nullptr;
        g_variant_lookup(options, "type", "&s", &write_type);
        e.text("type", write_type);
        g_autoptr(GVariant) bytes = g_variant_get_child_value(parameters, 0);
        event_add_bytes(e, "value", bytes);
    }
    // Widened to 64 bits before multiplying: 3,000,000 ms gives 3,000,000,000 us, which a 32-bit
    // int cannot hold.
    e.number("timeout_us", int64_t{request.timeout_ms} * 1000);
    event_publish(std::move(e));
}

void events_server_request_ended(const gchar* path, const gchar* uuid, const server_request_end& end) {
    if (!event_hub_active()) return;
    event e("server-request-ended", 10);
    // Id 0 stands for no number and is published as null.
    if (end.id) e.number("id", static_cast<int64_t>(end.id));
    else e.text("id", nullptr);
    e.text("request", end.read ? "read" : "write");
    add_own_attribute(e, path, uuid);
    e.text("by", end.by).text("why", end.why).text("answer", end.answer);
    e.text("error", end.error_word);
    // Only a negative code means none, so an att_code of 0 is still published as a number.
    if (end.att_code >= 0) e.number("att_error", end.att_code);
    else e.text("att_error", nullptr);
    event_publish(std::move(e));
}

// Publishes one event per call and keeps no record of subscriptions, so repeated starts are each
// reported.
void events_server_subscription(const gchar* path, const gchar* uuid, bool started,
                                const gchar* service_uuid) {
    if (!event_hub_active()) return;
    event e(started ? "server-subscribed" : "server-unsubscribed");
    add_own_attribute(e, path, uuid);
    e.text("service", service_uuid);
    event_publish(std::move(e));
}

// Reports the value as sent; how an indication ended comes separately from
// events_server_indication_end, and path and uuid are what the two events have in common.
void events_server_sent(const gchar* path, const gchar* uuid, GVariant* value, bool indication) {
    if (!event_hub_active()) return;
    event e(indication ? "server-indication" : "server-notification");
    add_own_attribute(e, path, uuid);
    event_add_bytes(e, "value", value);
    event_publish(std::move(e));
}
