// The LE advertisement: one exported object that BlueZ reads the advertisement's content from.
#include <cstring>

#include "bus.h"
#include "daemon_events.h"
#include "gatt.h"
#include "halyard.h"

namespace {

// Used for the export and for both BlueZ calls; they must name the same path, since BlueZ reads
// the properties from the object at the path it was given.
constexpr const char* ADVERTISEMENT_PATH = "/org/bluez/advertising";
// The advertising manager is always looked for at the first adapter's usual path.
constexpr const char* ADVERTISING_MANAGER_PATH = "/org/bluez/hci0";
constexpr const char* ADVERTISING_MANAGER_IFACE = "org.bluez.LEAdvertisingManager1";

// gatt_advertise exports the first interface of this node, so LEAdvertisement1 has to stay first.
const char advertise_introspection_xml[] =
    "<node name='/'>"
    "  <interface name='org.bluez.LEAdvertisement1'>"
    "    <method name='GetManagedObjects'/>"
    "    <property name='Type' type='s' access='read'/>"
    "    <property name='ServiceUUIDs' type='as' access='read'/>"
    "    <property name='ManufacturerData' type='a{sv}' access='read'/>"
    "    <property name='SolicitUUIDs' type='as' access='read'/>"
    "    <property name='ServiceData' type='a{sv}' access='read'/>"
    "    <property name='LocalName' type='s' access='read'/>"
    "  </interface>"
    "</node>";

// Null property handlers make GDBus pass property calls to the method handler, which is how GetAll
// arrives there although the XML does not declare it.
const GDBusInterfaceVTable ad_interface_vtable = {gatt_advertise_method_call, nullptr, nullptr, {}};

}  // namespace

// Answers GetAll with the advertisement's properties, asking the adapter for its alias each time,
// so a changed alias shows at the next read. Each path has to reply exactly once, or the caller
// waits until its time-out.
void gatt_advertise_method_call(GDBusConnection* conn, const gchar* sender,
                                const gchar* object_path, const gchar* interface_name,
                                const gchar* method_name, GVariant*,
                                GDBusMethodInvocation* invocation, gpointer) {
    if (gatt_refuse_foreign_sender(sender, object_path, invocation)) return;
    if (g_strcmp0(method_name, "GetAll") != 0) {
        // The declared GetManagedObjects has no result: an empty answer fits it.
        if (g_strcmp0(method_name, "GetManagedObjects") == 0)
            g_dbus_method_invocation_return_value(invocation, nullptr);
        else
            gatt_answer_unserved(invocation, interface_name, method_name);
        return;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        bluez_call(conn, m_adapter.load(), "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.bluez.Adapter1", "Alias"), &error);
    g_autofree gchar* alias = reply ? reply_dup_string(reply) : nullptr;
    if (!reply)
        g_print("failed to get local name: %s\n", error ? error->message : "");
    else if (!alias)
        g_print("failed to get local name: %s\n", "the reply holds no string");

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    // A missing alias costs the name alone: the reply still carries Type. With the alias "fuzz" it
    // holds LocalName "fuzz" and Type "peripheral".
    if (alias) g_variant_builder_add(&properties, "{sv}", "LocalName", g_variant_new_string(alias));
    g_variant_builder_add(&properties, "{sv}", "Type", g_variant_new_string("peripheral"));
    // A method reply must be a tuple, hence the brackets around a{sv}; g_variant_new also ends and
    // clears the builder.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &properties));
}

// "on" exports the object and then registers it with BlueZ; "off" undoes both in that same order.
// A non-zero advertise_id means the object is exported, and it decides whether "off" has anything
// to do.
int gatt_advertise(GDBusConnection* conn, const char* status) {
    // Touched only by the thread that runs the commands.
    static guint advertise_id = 0;

    if (!status) {
        g_print("intput status is NULL\n");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    g_autoptr(GError) error = nullptr;
    if (strcmp(status, "on") == 0) {
        g_autoptr(GDBusNodeInfo) node =
            g_dbus_node_info_new_for_xml(advertise_introspection_xml, &error);
        if (!node) {
            g_print("failed to get advertise node_info: %s!\n", error->message);
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        // A second "on" fails to export because the path is taken, and the id becomes 0. Putting
        // the old id back keeps the running advertisement reachable for "off".
        const guint previous = advertise_id;
        advertise_id = g_dbus_connection_register_object(conn, ADVERTISEMENT_PATH,
                                                         node->interfaces[0], &ad_interface_vtable,
                                                         nullptr, nullptr, &error);
        if (advertise_id == 0) {
            g_print("failed to register advertise object: %s\n", error ? error->message : "");
            advertise_id = previous;
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        // BlueZ calls GetAll back while this waits: the main loop must be free to answer.
        g_autoptr(GVariant) reply = bluez_call(
            conn, ADVERTISING_MANAGER_PATH, ADVERTISING_MANAGER_IFACE, "RegisterAdvertisement",
            g_variant_new("(o@a{sv})", ADVERTISEMENT_PATH,
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            &error);
        if (reply) {
            events_advertisement(ADVERTISEMENT_PATH, true);
            return VELMAR_BLUETOOTH_SUCCESS;
        }
        g_print("advertise register failed: %s\n", error ? error->message : "");
        // BlueZ did not accept it, so the export is taken back and a later "on" can start afresh.
        // If that fails the id stays, and "off" can try again.
        if (g_dbus_connection_unregister_object(conn, advertise_id))
            advertise_id = 0;
        else
            g_print("advertise unregister failed\n");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    if (strcmp(status, "off") == 0) {
        if (advertise_id == 0) {
            g_print("there is no RegisterAdvertisement\n");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        if (!g_dbus_connection_unregister_object(conn, advertise_id)) {
            g_print("advertise unregister failed\n");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        // Cleared before BlueZ is asked: with the object gone, the advertisement counts as off
        // even if UnregisterAdvertisement fails. That failure is still returned, but a new "on"
        // can export again and a second "off" finds nothing.
        advertise_id = 0;
        events_advertisement(ADVERTISEMENT_PATH, false);
        g_autoptr(GVariant) reply =
            bluez_call(conn, ADVERTISING_MANAGER_PATH, ADVERTISING_MANAGER_IFACE,
                       "UnregisterAdvertisement", g_variant_new("(o)", ADVERTISEMENT_PATH), &error);
        if (reply) return VELMAR_BLUETOOTH_SUCCESS;
        g_print("advertise register failed: %s\n", error ? error->message : "");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    // The match is exact, so "ON" ends here, with a different code from the null status above.
    g_print("wrong instruction!\n");
    return VELMAR_BLUETOOTH_UNKNOW_ERR;
}
