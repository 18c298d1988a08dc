// The LE advertisement: one exported object that BlueZ reads the advertisement's content from.
#include <cstring>
#include <string>
#include <vector>

#include "api/api_reply.h"

#include "advertising/advertisement_data.h"
#include "advertising/gatt_advertise.h"
#include "bus/bus.h"
#include "bus/bus_error.h"
#include "bus/bus_state.h"
#include "bus/reregistration.h"
#include "common/result_codes.h"
#include "events/daemon_events.h"
#include "gatt_server/gatt_server.h"

#include <atomic>

namespace {

constexpr const char* ADVERTISEMENT_PATH = "/org/bluez/advertising";

const char advertise_introspection_xml[] =
    "<node name='/'>"
    "  <interface name='org.bluez.LEAdvertisement1'>"
    "    <method name='GetManagedObjects'/>"
    "    <method name='Release'/>"
    "    <property name='Type' type='s' access='read'/>"
    "    <property name='ServiceUUIDs' type='as' access='read'/>"
    "    <property name='ManufacturerData' type='a{qv}' access='read'/>"
    "    <property name='SolicitUUIDs' type='as' access='read'/>"
    "    <property name='ServiceData' type='a{sv}' access='read'/>"
    "    <property name='LocalName' type='s' access='read'/>"
    "  </interface>"
    "</node>";

const GDBusInterfaceVTable ad_interface_vtable = {gatt_advertise_method_call, nullptr, nullptr, {}};

// The registration of the exported advertisement object (0: none), and the owner of
// "org.bluez" the advertisement is registered with (empty: none). Touched only under the
// command turn.
guint advertise_id = 0;
std::string advertisement_owner;
// BlueZ called Release: it dropped the advertisement, which stays exported here. Set in the
// main loop, cleared by the next registration under the command turn.
std::atomic<bool> advertisement_released{false};
void (*release_listener)() = nullptr;
// The adapter whose advertising manager has the advertisement: it is taken back from the one
// it was registered with, though the daemon's adapter may have changed since.
std::string advertisement_manager;

// The advertising manager sits on the adapter the daemon drives (see adapter_choice).
const gchar* current_manager() { return m_adapter.load(); }
const gchar* registered_manager() {
    return advertisement_manager.empty() ? current_manager() : advertisement_manager.c_str();
}

GVariant* register_advertisement_call(GDBusConnection* conn, GError** error) {
    // BlueZ calls GetAll back while this waits: the main loop must be free to answer.
    const std::string owner = bluez_call_owner();
    const gchar* manager = current_manager();
    const std::string manager_path = manager ? manager : "";
    GVariant* reply = bluez_call(
        conn, manager, ADVERTISING_MANAGER_IFACE, "RegisterAdvertisement",
        g_variant_new("(o@a{sv})", ADVERTISEMENT_PATH,
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        error);
    if (reply) {
        advertisement_owner = owner;
        advertisement_manager = manager_path;
        advertisement_released = false;
    }
    return reply;
}

// Takes the exported object down after BlueZ refused it; false (with the line) when that fails.
bool unexport_advertisement(GDBusConnection* conn) {
    if (!g_dbus_connection_unregister_object(conn, advertise_id)) {
        g_print("advertise unregister failed\n");
        return false;
    }
    advertise_id = 0;
    advertisement_owner.clear();
    return true;
}

// Registers the exported object; on a refusal it is unexported again, so that a later "on"
// starts afresh. An advertisement that was on before BlueZ left stays exported when nobody
// owns "org.bluez": nobody refused it, and a returning BlueZ gets it again.
int register_exported_advertisement(GDBusConnection* conn) {
    const std::string owner = bluez_owner();
    const bool kept = owner.empty() && gatt_advertisement_pending(owner);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = register_advertisement_call(conn, &error);
    if (reply) {
        events_advertisement(ADVERTISEMENT_PATH, true);
        return VELMAR_BLUETOOTH_SUCCESS;
    }
    g_print("advertise register failed: %s\n", error ? error->message : "");
    command_reason("advertise register failed: %s", error ? error->message : "");
    if (!kept) unexport_advertisement(conn);
    return VELMAR_BLUETOOTH_SERVER_ERROR;
}

// True when the call failed because `owner` left the bus or did not answer at all, rather
// than because it refused: no reply, no such name, or BlueZ's name has moved on meanwhile.
bool owner_went_away(const GError* error, const std::string& owner) {
    if (bluez_owner() != owner) return true;
    if (!error) return false;
    switch (bus_error_of(error)) {
    case bus_error::timed_out:
    case bus_error::not_available:
    case bus_error::no_reply:
    case bus_error::service_unknown:
    case bus_error::name_has_no_owner:
    case bus_error::bus_timeout:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool gatt_advertisement_registered() {
    return advertise_id != 0 && !advertisement_owner.empty() && advertisement_owner == bluez_owner() &&
           !advertisement_released;
}

bool gatt_advertisement_pending(const std::string& owner) {
    return advertise_id != 0 && (advertisement_owner != owner || advertisement_released);
}

void gatt_advertisement_on_release(void (*listener)()) { release_listener = listener; }

reregistration gatt_advertisement_reregister(GDBusConnection* conn, const std::string& owner) {
    if (!gatt_advertisement_pending(owner)) return {};
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = register_advertisement_call(conn, &error);
    if (reply) return {reregistration::outcome::done, {}};
    if (bus_error_of(error) == bus_error::already_exists) {
        advertisement_owner = owner;
        return {reregistration::outcome::done, "it was registered already"};
    }
    std::string detail = error ? error->message : "no reply";
    // An owner that vanished (or never answered) did not refuse it: the advertisement stays
    // exported and pending, and the next owner gets it, as it gets the application.
    if (owner_went_away(error, owner)) {
        detail += "; the advertisement waits for the next owner";
        return {reregistration::outcome::failed, detail};
    }
    // As after a refused "advertise on": the object goes, so "advertise on" works again.
    if (unexport_advertisement(conn)) {
        detail += "; advertising is off";
        events_advertisement(ADVERTISEMENT_PATH, false);
    } else
        detail += "; the advertisement object stays exported";
    return {reregistration::outcome::failed, detail};
}

void gatt_advertisement_reregistration_subscribe() {
    reregistration_step step;
    step.what = "the advertisement";
    step.event_what = "advertisement";
    step.needs_interface = ADVERTISING_MANAGER_IFACE;
    step.pending = gatt_advertisement_pending;
    step.run = gatt_advertisement_reregister;
    reregistration_add_step(step);
}

void gatt_advertise_method_call(GDBusConnection* conn, const gchar* sender,
                                const gchar* object_path, const gchar* interface_name,
                                const gchar* method_name, GVariant*,
                                GDBusMethodInvocation* invocation, gpointer) {
    if (gatt_refuse_foreign_sender(sender, object_path, invocation)) return;
    if (g_strcmp0(method_name, "Release") == 0) {
        // BlueZ dropped it (its adapter went, say): it stays exported, pending a registration.
        g_print("advertisement: released by BlueZ\n");
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (advertise_id != 0) {
            advertisement_released = true;
            events_advertisement(ADVERTISEMENT_PATH, false);
            if (release_listener) release_listener();
        }
        return;
    }
    if (g_strcmp0(method_name, "GetAll") != 0) {
        // The declared GetManagedObjects has no result: an empty answer fits it.
        if (g_strcmp0(method_name, "GetManagedObjects") == 0)
            g_dbus_method_invocation_return_value(invocation, nullptr);
        else
            gatt_answer_unserved(invocation, interface_name, method_name);
        return;
    }
    // A name of its own (GATT file, advertise-set) needs no call to the adapter.
    const std::string own_name = advertisement_local_name();
    g_autofree gchar* alias = own_name.empty() ? nullptr : g_strdup(own_name.c_str());
    if (!alias) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            bluez_call(conn, m_adapter.load(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.bluez.Adapter1", "Alias"), &error);
        alias = reply ? reply_dup_string(reply) : nullptr;
        if (!reply)
            g_print("failed to get local name: %s\n", error ? error->message : "");
        else if (!alias)
            g_print("failed to get local name: %s\n", "the reply holds no string");
    }

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    if (alias) g_variant_builder_add(&properties, "{sv}", "LocalName", g_variant_new_string(alias));
    if (advertisement_has_content())
        advertisement_add_properties(&properties);
    else
        g_variant_builder_add(&properties, "{sv}", "Type", g_variant_new_string("peripheral"));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &properties));
}

int gatt_advertise(GDBusConnection* conn, const char* status) {
    if (!status) {
        g_print("intput status is NULL\n");
        command_reason("intput status is NULL");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    g_autoptr(GError) error = nullptr;
    if (strcmp(status, "on") == 0) {
        // Exported, but the current owner of "org.bluez" does not have it (it restarted): register
        // it again instead of failing at the export of an object that is there.
        if (gatt_advertisement_pending(bluez_owner())) return register_exported_advertisement(conn);
        g_autoptr(GDBusNodeInfo) node =
            g_dbus_node_info_new_for_xml(advertise_introspection_xml, &error);
        if (!node) {
            g_print("failed to get advertise node_info: %s!\n", error->message);
            command_reason("failed to get advertise node_info: %s!", error->message);
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        const guint previous = advertise_id;
        advertise_id = g_dbus_connection_register_object(conn, ADVERTISEMENT_PATH,
                                                         node->interfaces[0], &ad_interface_vtable,
                                                         nullptr, nullptr, &error);
        if (advertise_id == 0) {
            g_print("failed to register advertise object: %s\n", error ? error->message : "");
            command_reason("failed to register advertise object: %s", error ? error->message : "");
            advertise_id = previous;
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        return register_exported_advertisement(conn);
    }
    if (strcmp(status, "off") == 0) {
        if (advertise_id == 0) {
            g_print("there is no RegisterAdvertisement\n");
            command_reason("there is no RegisterAdvertisement");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        if (!unexport_advertisement(conn)) return VELMAR_BLUETOOTH_SERVER_ERROR;
        events_advertisement(ADVERTISEMENT_PATH, false);
        g_autoptr(GVariant) reply =
            bluez_call(conn, registered_manager(), ADVERTISING_MANAGER_IFACE,
                       "UnregisterAdvertisement", g_variant_new("(o)", ADVERTISEMENT_PATH), &error);
        advertisement_manager.clear();
        if (reply) return VELMAR_BLUETOOTH_SUCCESS;
        g_print("advertise register failed: %s\n", error ? error->message : "");
        command_reason("advertise register failed: %s", error ? error->message : "");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    g_print("wrong instruction!\n");
    command_reason("wrong instruction!");
    return VELMAR_BLUETOOTH_UNKNOW_ERR;
}

int gatt_advertise_set(GDBusConnection* conn, const std::string& key,
                       const std::vector<std::string>& values) {
    std::string reason;
    if (!advertisement_set(key, values, &reason)) {
        g_print("advertise-set: %s\n", reason.c_str());
        if (reply_sink* sink = reply_active()) sink->message(reason.c_str());
        return command_failed(VELMAR_BLUETOOTH_PARAM_ERR, reason);
    }
    g_print("advertisement %s changed\n", key.c_str());
    // Off, or not registered with the BlueZ now running: the next registration reads the new
    // content anyway.
    if (advertise_id == 0 || gatt_advertisement_pending(bluez_owner())) return VELMAR_BLUETOOTH_SUCCESS;
    // BlueZ reads an advertisement's content when it is registered: register it again.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) dropped =
        bluez_call(conn, registered_manager(), ADVERTISING_MANAGER_IFACE,
                   "UnregisterAdvertisement", g_variant_new("(o)", ADVERTISEMENT_PATH), &error);
    if (!dropped) g_print("advertise unregister failed: %s\n", error ? error->message : "");
    g_clear_error(&error);
    g_autoptr(GVariant) reply = register_advertisement_call(conn, &error);
    if (reply) return VELMAR_BLUETOOTH_SUCCESS;
    // As after a refused "advertise on": the object goes, so "advertise on" works again.
    g_print("advertise register failed: %s\n", error ? error->message : "");
    if (unexport_advertisement(conn)) events_advertisement(ADVERTISEMENT_PATH, false);
    return VELMAR_BLUETOOTH_SERVER_ERROR;
}
