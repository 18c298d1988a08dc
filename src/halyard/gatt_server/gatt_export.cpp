// The daemon's own GATT application on the bus: the tree's objects exported with their
// introspection, the object manager that BlueZ reads them from, the registration with BlueZ
// (and again with a returning one), and "gatt-service" that builds the demonstration service.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_reply.h"
#include "bus/bus.h"
#include "bus/bus_error.h"
#include "bus/bus_state.h"
#include "bus/reregistration.h"
#include "common/result_codes.h"
#include "gatt_server/gatt_file.h"
#include "gatt_server/gatt_server.h"
#include "gatt_server_internal.h"

namespace {

// gatt_service builds the demonstration from these: ALERT_LEVEL_UUID with ALERT_DESCRIPTOR_UUID
// first, then LEVEL_UUID with LEVEL_DESCRIPTOR_UUID. None of them is used when a GATT file is
// active.
constexpr const char* DEMO_SERVICE_UUID = "00001802-0000-1000-8000-00805f9b34fb";
constexpr const char* ALERT_LEVEL_UUID = "00002a06-0000-1000-8000-00805f9b34fb";
constexpr const char* ALERT_DESCRIPTOR_UUID = "8260c653-1a54-426b-9e36-e84c238bc669";
constexpr const char* LEVEL_UUID = "00002afa-0000-1000-8000-00805f9b34fb";
constexpr const char* LEVEL_DESCRIPTOR_UUID = "00000000-1a54-426b-9e36-e84c238bc669";

// Flag lists end with a null pointer because g_strdupv and strv_variant look for it instead of
// taking a length. The first demonstration characteristic gets "indicate" and the second "notify".
const char* const ias_alert_level_props[] = {"read", "write", "indicate", nullptr};
const char* const level_props[] = {"read", "write", "notify", nullptr};
const char* const desc_props[] = {"read", "write", nullptr};

// The introspection texts are parsed again at each export, and the code takes interface 0 of the
// result, so each text has to keep its interface in first place.
const char service_introspection_xml[] =
    "<node name='/'>"
    "  <interface name='org.bluez.GattService1'>"
    "    <property name='UUID' type='s' access='read'/>"
    "    <property name='Primary' type='b' access='read'/>"
    "    <property name='Device' type='o' access='read'/>"
    "    <property name='Characteristics' type='ao' access='read'/>"
    "    <property name='Includes' type='s' access='read'/>"
    "  </interface>"
    "</node>";

// GDBus checks the arguments of an incoming call against the "in" types given here before it runs
// the handler. Only "in" arguments form the call's parameters, which is why the options are
// argument 0 of ReadValue although its "out" value is listed first, and argument 1 of WriteValue.
const char characteristics_introspection_xml[] =
    "<node name='/'>"
    "  <interface name='org.bluez.GattCharacteristic1'>"
    "    <method name='ReadValue'>"
    "      <arg type='ay' name='value' direction='out'/>"
    "      <arg type='a{sv}' name='options' direction='in'/>"
    "    </method>"
    "    <method name='WriteValue'>"
    "      <arg type='ay' name='value' direction='in'/>"
    "      <arg type='a{sv}' name='options' direction='in'/>"
    "    </method>"
    "    <method name='StartNotify'/>"
    "    <method name='StopNotify'/>"
    "    <method name='Confirm'/>"
    "    <method name='IndicateConfirm'>"
    "      <arg type='s' name='address' direction='in'/>"
    "      <arg type='b' name='complete' direction='in'/>"
    "    </method>"
    "    <property name='UUID' type='s' access='read'/>"
    "    <property name='Service' type='o' access='read'/>"
    "    <property name='Value' type='ay' access='readwrite'/>"
    "    <property name='Notifying' type='b' access='read'/>"
    "    <property name='Flags' type='as' access='read'/>"
    "    <property name='Unicast' type='s' access='read'/>"
    "    <property name='Descriptors' type='ao' access='read'/>"
    "  </interface>"
    "</node>";

// The option argument has another name than in the characteristic's interface, but names are no
// part of a D-Bus signature: a{sv} stands in the same position, so code that reads the options by
// index works for both.
const char descriptors_introspection_xml[] =
    "<node name='/'>"
    "  <interface name='org.bluez.GattDescriptor1'>"
    "    <method name='ReadValue'>"
    "      <arg type='ay' name='value' direction='out'/>"
    "      <arg type='a{sv}' name='flag' direction='in'/>"
    "    </method>"
    "    <method name='WriteValue'>"
    "      <arg type='ay' name='value' direction='in'/>"
    "      <arg type='a{sv}' name='flag' direction='in'/>"
    "    </method>"
    "    <property name='UUID' type='s' access='read'/>"
    "    <property name='Characteristic' type='o' access='read'/>"
    "    <property name='Value' type='ay' access='read'/>"
    "    <property name='Flags' type='as' access='read'/>"
    "  </interface>"
    "</node>";

// Describes only the method that can be called on "/". The InterfacesAdded signal is sent by
// emit_interfaces_added, and GDBus does not look here when it emits a signal.
const char manager_introspection_xml[] =
    "<node name='/'>"
    "  <interface name='org.freedesktop.DBus.ObjectManager'>"
    "    <method name='GetManagedObjects'>"
    "      <arg type='a{oa{sa{sv}}}' name='object_paths_interfaces_and_properties' "
    "direction='out'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// Numbering of the next service, characteristic and descriptor; touched only by the thread
// that runs the commands (and by shutdown once the main loop has ended).
gint32 service_id = 1;
// These hold the next number, not the last one used. They restart at 1 through `new_service` and
// `new_char`, so the first characteristic of a service is characteristic1 and the first descriptor
// of a characteristic is descriptor1.
gint32 characteristic_id = 1;
gint32 descriptor_id = 1;
// GDBus's registration id of the object manager on "/"; 0 while it is not exported.
guint manager_id = 0;
// Set when a service has been added completely; the next characteristic clears it and restarts the
// numbering. `new_char` does the same between a characteristic and its first descriptor.
gboolean new_service = FALSE;
gboolean new_char = FALSE;
// Whether the demonstration service is meant to be registered (a "gatt-service" completed and
// no "gatt-service-unregister" came since), and the owner of "org.bluez" it is registered with
// (empty: none). Touched only under the command turn.
bool application_wanted = false;
std::string application_owner;

// The service object publishes its properties only through the object manager; its handler
// exists so that a direct call is refused instead of being left unanswered.
const GDBusInterfaceVTable service_interface = {gatt_service_method_call, nullptr, nullptr, {}};
// With no get or set function, GDBus passes calls of org.freedesktop.DBus.Properties on to the
// method handler, so that handler has to expect that interface name too.
const GDBusInterfaceVTable char_interface_vtable = {gatt_char_method_call, nullptr, nullptr, {}};
const GDBusInterfaceVTable descriptor_interface_vtable = {gatt_descriptor_method_call, nullptr,
                                                          nullptr, {}};
const GDBusInterfaceVTable manager_interface_vtable = {gatt_manager_method_call, nullptr, nullptr,
                                                       {}};

// An empty array has no element to take its type from, so the type is given explicitly.
GVariant* empty_paths_variant() { return g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0); }

// Emits InterfacesAdded from "/" for one object with one interface.
gboolean emit_interfaces_added(GDBusConnection* conn, const gchar* path, const char* interface,
                               GVariant* properties, GError** error) {
    // `properties` goes in by "@a{sv}", which takes over a floating reference but only adds one to
    // a reference that is already owned. The callers pass owned variants and still have to release
    // them.
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&interfaces, "{s@a{sv}}", interface, properties);
    // The destination is null, so the signal is broadcast. It comes from "/", where the object
    // manager is, and names the new object in its first argument.
    return g_dbus_connection_emit_signal(conn, nullptr, "/", OBJECT_MANAGER_IFACE,
                                         "InterfacesAdded",
                                         g_variant_new("(oa{sa{sv}})", path, &interfaces), error);
}

// Returns a floating variant with copies of the record's strings. Once the service is in
// `gatt_services` the caller must hold gatt_records_mutex. add_service calls it before that point,
// so the characteristic list it announces is empty; GetManagedObjects later gives the full one.
GVariant* service_properties(const gatt_service_info* service) {
    GVariantBuilder characteristics;
    g_variant_builder_init(&characteristics, G_VARIANT_TYPE_OBJECT_PATH_ARRAY);
    for (GList* l = service->char_data; l; l = l->next)
        g_variant_builder_add(&characteristics, "o",
                              static_cast<gatt_char_info*>(l->data)->char_path);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "UUID", g_variant_new_string(service->serv_uuid));
    g_variant_builder_add(&properties, "{sv}", "Primary",
                          g_variant_new_boolean(service->is_svc_primary));
    g_variant_builder_add(&properties, "{sv}", "Characteristics",
                          g_variant_builder_end(&characteristics));
    return g_variant_builder_end(&properties);
}

// The caller holds gatt_records_mutex, since the value and the descriptor list are read straight
// from the record. The service's path is a parameter because the code reads it from the service's
// record, not from the characteristic's.
GVariant* characteristic_properties(const gatt_char_info* characteristic,
                                    const gchar* service_path) {
    GVariantBuilder descriptors;
    g_variant_builder_init(&descriptors, G_VARIANT_TYPE_OBJECT_PATH_ARRAY);
    for (GList* l = characteristic->desc_data; l; l = l->next)
        g_variant_builder_add(&descriptors, "o", static_cast<gatt_desc_info*>(l->data)->desc_path);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "UUID",
                          g_variant_new_string(characteristic->char_uuid));
    g_variant_builder_add(&properties, "{sv}", "Service", g_variant_new_object_path(service_path));
    g_variant_builder_add(&properties, "{sv}", "Value",
                          bytes_variant(characteristic->char_value, characteristic->value_length));
    g_variant_builder_add(&properties, "{sv}", "Flags", strv_variant(characteristic->char_flags));
    // Subscriptions are per remote client; BlueZ keeps that state itself.
    g_variant_builder_add(&properties, "{sv}", "Notifying", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&properties, "{sv}", "Descriptors", g_variant_builder_end(&descriptors));
    return g_variant_builder_end(&properties);
}

// Works as characteristic_properties does, under the same lock, with the path of the parent
// characteristic passed in.
GVariant* descriptor_properties(const gatt_desc_info* descriptor, const gchar* char_path) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "UUID", g_variant_new_string(descriptor->desc_uuid));
    g_variant_builder_add(&properties, "{sv}", "Value",
                          bytes_variant(descriptor->desc_value, descriptor->value_length));
    g_variant_builder_add(&properties, "{sv}", "Flags", strv_variant(descriptor->desc_flags));
    g_variant_builder_add(&properties, "{sv}", "Characteristic",
                          g_variant_new_object_path(char_path));
    return g_variant_builder_end(&properties);
}

// The bytes are zeroed, so a demonstration attribute starts with the value 00. GLib ends the
// process when memory runs out, so callers need not check for null.
guint8* new_value_buffer(gint32 length) { return static_cast<guint8*>(g_malloc0(length)); }

}  // namespace

// The -1 makes GLib count the words up to the null pointer. The words are copied, so the list may
// go away once this returns.
GVariant* strv_variant(const char* const* words) {
    return g_variant_new_strv(const_cast<const gchar* const*>(words), -1);
}

// The length parameter of GLib is unsigned, so a negative length would turn into a huge one; it is
// taken as 0 and gives an empty array. The bytes are copied, and the result no longer depends on
// the record.
GVariant* bytes_variant(const guint8* bytes, gint32 length) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, length > 0 ? length : 0, 1);
}

// Sends PropertiesChanged with one changed property and an empty list of invalidated ones. A
// floating `value` is taken over by the "{sv}" entry, so the caller must not release it. For
// "Value", BlueZ passes the change on to subscribed clients as a notification or indication.
gboolean emit_characteristic_changed(GDBusConnection* conn, const gchar* path, const char* name,
                                     GVariant* value, GError** error) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&changed, "{sv}", name, value);
    return g_dbus_connection_emit_signal(
        conn, nullptr, path, PROPERTIES_IFACE, "PropertiesChanged",
        g_variant_new("(sa{sv}@as)", CHARACTERISTIC_IFACE, &changed,
                      g_variant_new_strv(nullptr, 0)),
        error);
}

// The colons of the address become underscores, as an object path may not contain colons: adapter
// "/a", address "11:22" and number 3 give "/a/dev_11_22/service3". A null adapter or address
// counts as empty text. The caller frees the result.
gchar* gatt_service_object_path(const char* adapter_path, const char* address, int number) {
    g_auto(GStrv) pieces = g_strsplit(address ? address : "", ":", -1);
    g_autofree gchar* joined = g_strjoinv("_", pieces);
    return g_strdup_printf("%s/dev_%s/service%d", adapter_path ? adapter_path : "", joined, number);
}

gboolean gatt_register_objmanager(GDBusConnection* conn, const char* path) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(manager_introspection_xml, &error);
    if (!node) {
        g_print("failed to get node_info: %s\n", error->message);
        return FALSE;
    }
    // Exporting the same interface twice on one path fails and returns 0. Putting the earlier id
    // back keeps the first export known, so that gatt_service_unregister can still remove it.
    // `node` may be freed on return, because GDBus holds its own reference to the interface
    // description.
    const guint previous = manager_id;
    manager_id = g_dbus_connection_register_object(conn, path, node->interfaces[0],
                                                   &manager_interface_vtable, nullptr, nullptr,
                                                   &error);
    if (manager_id == 0) {
        g_print("failed to register object manager: %s\n", error ? error->message : "");
        manager_id = previous;
        return FALSE;
    }
    return TRUE;
}

namespace {

// What a new characteristic or descriptor starts with: its flags, its value, and whether the
// value is kept whole (a tree from a file) or as the demonstration's single byte.
struct attribute_init {
    // Borrowed, with a null pointer at the end. The add functions copy the flags into the record,
    // so the list need only live through the call.
    const char* const* flags;
    // Null leaves the buffer zeroed. The bytes are copied, and read only when `whole_value` is
    // set.
    const guint8* value;
    gint32 length;
    bool whole_value;
    // Unlike flags and value this is not copied: the record keeps the pointer. The file's tree
    // must therefore stay where it is for as long as the records exist. Null for the
    // demonstration.
    const gatt_file_ask* ask = nullptr;
};

// The value buffer of a new attribute: room for the longest value when it is kept whole.
guint8* initial_value(const attribute_init& init, gint32* length) {
    // The buffer has the full capacity even when the first value is shorter, and a longer value is
    // cut to it. Without `whole_value` the length is 1 whatever `init.length` says.
    const gint32 capacity = init.whole_value ? static_cast<gint32>(GATT_FILE_VALUE_MAX) : 1;
    guint8* buffer = new_value_buffer(capacity);
    *length = init.whole_value ? std::min(init.length, capacity) : 1;
    // An empty value may come with a null data pointer, which memcpy must not be given.
    if (init.whole_value && init.value && *length > 0) memcpy(buffer, init.value, *length);
    return buffer;
}

// Asks BlueZ for the adapter's address, since the service's path contains it, then exports the
// object, records it and announces it. `*service_path_out` is set before the export and so may be
// set on failure too; the caller frees it either way.
gboolean add_service(GDBusConnection* conn, const char* uuid, bool primary,
                     gchar** service_path_out) {
    const gchar* adapter = m_adapter.load();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        bluez_call(conn, adapter, PROPERTIES_IFACE, "Get",
                   g_variant_new("(ss)", "org.bluez.Adapter1", "Address"), &error);
    if (!reply) {
        g_print("failed to get address: %s\n", error ? error->message : "");
        return FALSE;
    }
    g_autofree gchar* address = reply_dup_string(reply);
    if (!address) {
        g_print("failed to get address: %s\n", "the reply holds no string");
        return FALSE;
    }
    g_autofree gchar* path = gatt_service_object_path(adapter, address, service_id);
    // The number counts as used from here on, even if the export below fails.
    service_id++;
    *service_path_out = g_strdup(path);

    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(service_introspection_xml, &error);
    if (!node) {
        g_print("Failed to get node_info: %s\n", error->message);
        return FALSE;
    }
    // GDBus treats an invalid path as a programming error and sets no GError for it, so the path
    // is checked first and handled like a failed export.
    const guint id = g_variant_is_object_path(path)
                         ? g_dbus_connection_register_object(conn, path, node->interfaces[0],
                                                             &service_interface, nullptr, nullptr,
                                                             nullptr)
                         : 0;
    if (id == 0) {
        g_print("Failed to register service interface\n");
        return FALSE;
    }
    auto* service = g_new0(gatt_service_info, 1);
    service->serv_path = g_strdup(path);
    service->serv_id = id;
    service->serv_uuid = g_strdup(uuid);
    service->is_svc_primary = primary;
    // Built before the record joins the list, while no other thread can reach it, so no lock is
    // needed. Sinking the floating reference lets g_autoptr release the variant on each way out.
    g_autoptr(GVariant) properties = g_variant_ref_sink(service_properties(service));
    {
        std::lock_guard lock(gatt_records_mutex);
        gatt_services = g_list_append(gatt_services, service);
    }
    // When the signal fails the service is already exported and listed. It stays that way, and
    // gatt_service_unregister finds it in the list and removes it.
    if (!emit_interfaces_added(conn, path, SERVICE_IFACE, properties, &error)) {
        g_print("Failed to emit signal: %s\n", error ? error->message : "");
        return FALSE;
    }
    new_service = TRUE;
    return TRUE;
}

// `init` null: the demonstration's flags by the characteristic's number.
gboolean add_characteristic(GDBusConnection* conn, const char* service_path,
                            const char* char_uuid, const attribute_init* init,
                            gchar** char_path_out) {
    // The first characteristic after a new service restarts at 1. Add the characteristics of one
    // service before the next service is created: going back to an earlier service would restart
    // the count and collide with its characteristic1.
    if (new_service) {
        characteristic_id = 1;
        new_service = FALSE;
    }
    gatt_service_info* service;
    {
        std::lock_guard lock(gatt_records_mutex);
        service = find_service_from_service(service_path);
    }
    // Records are freed only by the commands, which run one at a time on this thread, so the
    // service stays valid after the lock is released.
    if (!service) {
        g_print("failed to find service for %s\n", service_path);
        return FALSE;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusNodeInfo) node =
        g_dbus_node_info_new_for_xml(characteristics_introspection_xml, &error);
    if (!node) {
        g_print("failed to get characteristics node_info: %s!\n", error->message);
        return FALSE;
    }
    // Takes the number, then moves the counter on: for the first characteristic `number` is 1 and
    // characteristic_id is 2 from here. The choice of the demonstration flags below relies on
    // that.
    const gint32 number = characteristic_id++;
    g_autofree gchar* path = g_strdup_printf("%s/characteristic%d", service_path, number);
    *char_path_out = g_strdup(path);

    // Checked first for the same reason as in add_service. A bad path leaves `error` null, hence
    // the fixed text in the message.
    const guint id = g_variant_is_object_path(path)
                         ? g_dbus_connection_register_object(conn, path, node->interfaces[0],
                                                             &char_interface_vtable, nullptr,
                                                             nullptr, &error)
                         : 0;
    if (id == 0) {
        g_print("failed to register characteristic object: %s\n",
                error ? error->message : "not an object path");
        return FALSE;
    }
    auto* characteristic = g_new0(gatt_char_info, 1);
    characteristic->char_path = g_strdup(path);
    characteristic->char_id = id;
    characteristic->char_uuid = g_strdup(char_uuid);
    // The counter has already moved on, so 2 means that this is characteristic 1, which gets the
    // "indicate" flags; later ones get the "notify" flags. `demo` stays in scope for the rest of
    // the function because `start` may refer to it.
    const attribute_init demo = {characteristic_id == 2 ? ias_alert_level_props : level_props,
                                 nullptr, 1, false};
    const attribute_init& start = init ? *init : demo;
    characteristic->char_value = initial_value(start, &characteristic->value_length);
    characteristic->char_flags = g_strdupv(const_cast<gchar**>(start.flags));
    characteristic->is_notifying = FALSE;
    characteristic->whole_value = start.whole_value;
    characteristic->ask = start.ask;
    // Shared with the service's record and not copied, so the service has to outlive its
    // characteristics. The teardown keeps to this by freeing the characteristics first.
    characteristic->serv_uuid = service->serv_uuid;

    // The announcement describes a characteristic without descriptors, as none can exist yet, and
    // carries no value. BlueZ gets the value and the complete descriptor list from
    // GetManagedObjects.
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "UUID", g_variant_new_string(char_uuid));
    g_variant_builder_add(&properties, "{sv}", "Service", g_variant_new_object_path(service_path));
    g_variant_builder_add(&properties, "{sv}", "Flags", strv_variant(characteristic->char_flags));
    g_variant_builder_add(&properties, "{sv}", "Descriptors", empty_paths_variant());
    g_autoptr(GVariant) announced = g_variant_ref_sink(g_variant_builder_end(&properties));
    {
        std::lock_guard lock(gatt_records_mutex);
        // The record is complete before it is linked in, so a handler that takes the lock never
        // meets a half-filled one.
        service->char_data = g_list_append(service->char_data, characteristic);
    }
    if (!emit_interfaces_added(conn, path, CHARACTERISTIC_IFACE, announced, &error)) {
        g_print("Emitsignal failed: %s\n", error ? error->message : "");
        return FALSE;
    }
    new_char = TRUE;
    return TRUE;
}

// Follows the steps of add_characteristic one level down, but returns no path, since nothing is
// added below a descriptor. It needs the characteristic's record to exist already.
gboolean add_descriptor(GDBusConnection* conn, const char* char_path, const char* desc_uuid,
                        const attribute_init& init) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusNodeInfo) node =
        g_dbus_node_info_new_for_xml(descriptors_introspection_xml, &error);
    if (!node) {
        g_print("failed to get descriptors node_info: %s!\n", error->message);
        return FALSE;
    }
    // Restarts at 1 for the first descriptor after a new characteristic. Callers add the
    // descriptors right after their characteristic, so each characteristic's descriptors count
    // from 1.
    if (new_char) {
        descriptor_id = 1;
        new_char = FALSE;
    }
    gatt_char_info* characteristic;
    {
        std::lock_guard lock(gatt_records_mutex);
        // The pointer is used after the lock is released. As in add_characteristic, this holds
        // because only the commands free records, and they run one at a time.
        characteristic = gatt_find_char_from_path(char_path);
    }
    if (!characteristic) {
        g_print("failed to find characteristic for %s\n", char_path);
        return FALSE;
    }
    const gint32 number = descriptor_id++;
    g_autofree gchar* path = g_strdup_printf("%s/descriptor%d", char_path, number);
    const guint id = g_variant_is_object_path(path)
                         ? g_dbus_connection_register_object(conn, path, node->interfaces[0],
                                                             &descriptor_interface_vtable,
                                                             nullptr, nullptr, &error)
                         : 0;
    if (id == 0) {
        g_print("failed to register descriptors: %s!\n",
                error ? error->message : "not an object path");
        return FALSE;
    }
    auto* descriptor = g_new0(gatt_desc_info, 1);
    descriptor->desc_path = g_strdup(path);
    descriptor->desc_id = id;
    descriptor->desc_uuid = g_strdup(desc_uuid);
    descriptor->desc_value = initial_value(init, &descriptor->value_length);
    descriptor->desc_flags = g_strdupv(const_cast<gchar**>(init.flags));
    descriptor->whole_value = init.whole_value;
    descriptor->ask = init.ask;
    // Both strings belong to the records above and are only pointed to, so descriptors must be
    // freed before their characteristic and service.
    descriptor->char_uuid = characteristic->char_uuid;
    descriptor->serv_uuid = characteristic->serv_uuid;

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "UUID", g_variant_new_string(desc_uuid));
    g_variant_builder_add(&properties, "{sv}", "Characteristic", g_variant_new_object_path(char_path));
    g_variant_builder_add(&properties, "{sv}", "Flags", strv_variant(init.flags));
    g_autoptr(GVariant) announced = g_variant_ref_sink(g_variant_builder_end(&properties));
    {
        std::lock_guard lock(gatt_records_mutex);
        characteristic->desc_data = g_list_append(characteristic->desc_data, descriptor);
    }
    if (!emit_interfaces_added(conn, path, DESCRIPTOR_IFACE, announced, &error)) {
        g_print("Emit signal failed: %s\n", error ? error->message : "");
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// A service added this way is primary; only the GATT file can ask for another kind.
gboolean gatt_add_service(GDBusConnection* conn, const char* uuid, gchar** service_path_out) {
    return add_service(conn, uuid, true, service_path_out);
}

gboolean gatt_add_characteristic(GDBusConnection* conn, const char* service_path,
                                 const char* char_uuid, gchar** char_path_out) {
    // The null `init` selects the demonstration's flags and its single zero byte.
    return add_characteristic(conn, service_path, char_uuid, nullptr, char_path_out);
}

gboolean gatt_add_descriptor(GDBusConnection* conn, const char* char_path, const char* desc_uuid) {
    // Starts the descriptor with one zero byte and no ask settings, so `ask` is null in its
    // record.
    return add_descriptor(conn, char_path, desc_uuid, {desc_props, nullptr, 1, false});
}

namespace {

// The null-terminated word list of a file's flags; the words stay owned by the file's tree.
std::vector<const char*> flag_words(const std::vector<std::string>& flags) {
    // The pointers lead into the strings of `flags`, so the result must not outlive them or
    // survive a change to them.
    std::vector<const char*> words;
    for (const std::string& flag : flags) words.push_back(flag.c_str());
    words.push_back(nullptr);
    return words;
}

// The GATT file's tree, exported in file order with the steps and failure lines of the
// demonstration service.
bool export_file_tree(GDBusConnection* conn, const gatt_file_tree& tree) {
    // A parent comes before its children because the add functions look the parent's record up by
    // its path. A failure stops at once and leaves what was exported in place;
    // gatt_service_unregister clears it.
    for (const gatt_file_service& service : tree.services) {
        g_autofree gchar* service_path = nullptr;
        if (!add_service(conn, service.uuid.c_str(), service.primary, &service_path)) {
            g_print("failed to add service\n");
            return false;
        }
        for (const gatt_file_characteristic& c : service.characteristics) {
            const std::vector<const char*> flags = flag_words(c.flags);
            // Flags and value are only borrowed for the call, but `&c.ask` is kept in the record,
            // so it must point into `tree` and not into a copy. `c` is a reference for that
            // reason.
            const attribute_init init = {flags.data(), c.value.data(),
                                         static_cast<gint32>(c.value.size()), true, &c.ask};
            g_autofree gchar* char_path = nullptr;
            if (!add_characteristic(conn, service_path, c.uuid.c_str(), &init, &char_path)) {
                g_print("failed to add characteristic\n");
                return false;
            }
            for (const gatt_file_descriptor& d : c.descriptors) {
                const std::vector<const char*> desc_flags = flag_words(d.flags);
                if (!add_descriptor(conn, char_path, d.uuid.c_str(),
                                    {desc_flags.data(), d.value.data(),
                                     static_cast<gint32>(d.value.size()), true, &d.ask})) {
                    g_print("failed to add descriptor\n");
                    return false;
                }
            }
        }
    }
    return true;
}

// RegisterApplication with the current adapter; on success the application is recorded as
// registered with the owner the call went to.
bool register_application(GDBusConnection* conn, const char* path, GError** error) {
    // BlueZ calls GetManagedObjects back while this waits: the main loop must be free to answer.
    const std::string owner = bluez_call_owner();
    // No record lock may be held here: the callback needs gatt_records_mutex to list the objects,
    // and BlueZ would not answer this call before it had them.
    g_autoptr(GVariant) reply =
        bluez_call(conn, m_adapter.load(), GATT_MANAGER_IFACE, "RegisterApplication",
                   g_variant_new("(o@a{sv})", path, g_variant_new_array(G_VARIANT_TYPE("{sv}"),
                                                                        nullptr, 0)),
                   error);
    if (!reply) return false;
    // The owner was read before the call. If BlueZ restarts in the meantime, the new owner differs
    // from the one stored, and gatt_application_pending reports that a registration is due. A
    // failed call leaves the stored owner as it was.
    application_owner = owner;
    return true;
}

}  // namespace

// Only registers: the caller must have exported the whole tree, and it is the caller that sets
// application_wanted.
gboolean gatt_registerApplication(GDBusConnection* conn, const char* path) {
    g_autoptr(GError) error = nullptr;
    if (!register_application(conn, path, &error)) {
        g_print("RegisterApplication failed: %s\n", error ? error->message : "");
        return FALSE;
    }
    return TRUE;
}

// True when the application is wanted but registered with someone else or no one. If it was
// registered with ":1.20" and BlueZ comes back as ":1.35", this is true until a registration with
// ":1.35" succeeds. Before the first complete gatt-service it is false.
bool gatt_application_pending(const std::string& owner) {
    return application_wanted && application_owner != owner;
}

// Repeats only the registration; the exported objects and records survive a restart of BlueZ. The
// pending check makes a second call for the same owner do nothing and return an empty result.
reregistration gatt_application_reregister(GDBusConnection* conn, const std::string& owner) {
    if (!gatt_application_pending(owner)) return {};
    g_autoptr(GError) error = nullptr;
    if (register_application(conn, "/", &error)) return {reregistration::outcome::done, {}};
    // A call that reached this owner before it was seen taking the name has registered it.
    if (bus_error_of(error) == bus_error::already_exists) {
        // Recording the owner here stops gatt_application_pending from asking for the same
        // registration again.
        application_owner = owner;
        return {reregistration::outcome::done, "it was registered already"};
    }
    return {reregistration::outcome::failed, error ? error->message : "no reply"};
}

// Hands the re-registration code the pair it needs: `pending` tells whether an owner lacks the
// application, and `run` registers it there.
void gatt_application_reregistration_subscribe() {
    reregistration_step step;
    step.what = "the GATT application";
    step.event_what = "gatt-application";
    step.needs_interface = GATT_MANAGER_IFACE;
    step.pending = gatt_application_pending;
    step.run = gatt_application_reregister;
    reregistration_add_step(step);
}

// After a restart of BlueZ the stored owner no longer matches, so this is false until the
// application is registered again. The check for an empty owner is needed because two empty names
// would compare equal.
bool gatt_application_registered() {
    return application_wanted && manager_id != 0 && !application_owner.empty() &&
           application_owner == bluez_owner();
}

int gatt_service(GDBusConnection* conn) {
    // The whole tree is in place but the current owner of "org.bluez" does not have it (it
    // restarted, or refused the re-registration): register it again instead of failing at the
    // export of an object that is there.
    if (gatt_application_pending(bluez_owner())) {
        // application_wanted is already true in this branch, so a failure leaves it set and a
        // later attempt can still succeed.
        if (!gatt_registerApplication(conn, "/")) {
            g_print("failed to registerApplication\n");
            command_reason("failed to registerApplication");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        return VELMAR_BLUETOOTH_SUCCESS;
    }
    // An active GATT file replaces the demonstration service altogether; the two are not combined.
    if (const gatt_file_tree* tree = gatt_file_active()) {
        // Checked before anything is exported, so there is nothing to undo.
        if (tree->services.empty()) {
            g_print("the GATT file declares no service\n");
            command_reason("the GATT file declares no service");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        // Comes first because BlueZ reads the tree through this object. It also fails while an
        // earlier tree, whole or partial, is still exported; gatt-service-unregister then has to
        // clear that one first.
        if (!gatt_register_objmanager(conn, "/")) {
            g_print("failed to register\n");
            command_reason("failed to register");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        if (!export_file_tree(conn, *tree)) return VELMAR_BLUETOOTH_SERVER_ERROR;
        // Has to be the last step: BlueZ fetches the objects during this call, so the tree must be
        // complete by then.
        if (!gatt_registerApplication(conn, "/")) {
            g_print("failed to registerApplication\n");
            command_reason("failed to registerApplication");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        // Set only once everything has succeeded, so a tree that was never registered is not
        // offered to a returning BlueZ.
        application_wanted = true;
        return VELMAR_BLUETOOTH_SUCCESS;
    }
    if (!gatt_register_objmanager(conn, "/")) {
        g_print("failed to register\n");
        command_reason("failed to register");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    g_autofree gchar* service_path = nullptr;
    if (!gatt_add_service(conn, DEMO_SERVICE_UUID, &service_path)) {
        g_print("failed to add service\n");
        command_reason("failed to add service");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    struct attribute_pair {
        const char* char_uuid;
        const char* desc_uuid;
    };
    // The order matters, as the flags go by the characteristic's number: the alert level comes
    // first and gets "indicate", the level comes second and gets "notify".
    for (const attribute_pair& pair : {attribute_pair{ALERT_LEVEL_UUID, ALERT_DESCRIPTOR_UUID},
                                       attribute_pair{LEVEL_UUID, LEVEL_DESCRIPTOR_UUID}}) {
        g_autofree gchar* char_path = nullptr;
        if (!gatt_add_characteristic(conn, service_path, pair.char_uuid, &char_path)) {
            g_print("failed to add characteristic\n");
            command_reason("failed to add characteristic");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        if (!gatt_add_descriptor(conn, char_path, pair.desc_uuid)) {
            g_print("failed to add descriptor\n");
            command_reason("failed to add descriptor");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
    }
    if (!gatt_registerApplication(conn, "/")) {
        g_print("failed to registerApplication\n");
        command_reason("failed to registerApplication");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    application_wanted = true;
    return VELMAR_BLUETOOTH_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Teardown; the caller holds gatt_records_mutex, so no handler reaches a record being freed.
// Unexporting does not wait for the main loop, so holding the lock across it is safe.

void gatt_descriptor_free(gpointer data, gpointer user_data) {
    // Called through g_list_foreach, which passes the record as `data` and the connection as
    // `user_data`. A failed unexport is only logged, and the record is freed all the same.
    auto* descriptor = static_cast<gatt_desc_info*>(data);
    auto* conn = static_cast<GDBusConnection*>(user_data);
    if (!g_dbus_connection_unregister_object(conn, descriptor->desc_id))
        g_print("failed to unregister descriptor\n");
    descriptor->desc_id = 0;
    free_gatt_desc_info(descriptor);
    // May fall below 1: after the demonstration the counter is 2, and freeing both descriptors
    // leaves 0. The next characteristic sets `new_char`, which puts it back to 1 before it is
    // used.
    descriptor_id--;
}

// Descriptors go first, since their records point to strings of this one.
void gatt_characteristic_free(gpointer data, gpointer user_data) {
    auto* characteristic = static_cast<gatt_char_info*>(data);
    auto* conn = static_cast<GDBusConnection*>(user_data);
    g_list_foreach(characteristic->desc_data, gatt_descriptor_free, conn);
    if (!g_dbus_connection_unregister_object(conn, characteristic->char_id))
        g_print("failed to unregister characteristic\n");
    characteristic->char_id = 0;
    // Frees only the links, as the records they held are already gone. The pointer is cleared so
    // that nothing called later can follow it into freed memory.
    g_list_free(characteristic->desc_data);
    characteristic->desc_data = nullptr;
    free_gatt_char_info(characteristic);
    characteristic_id--;
}

int gatt_service_unregister(GDBusConnection* conn) {
    // Asked to go: never registered again with a BlueZ that returns, whatever fails below.
    application_wanted = false;
    // With no owner stored, gatt_application_registered is false even if a step below fails.
    application_owner.clear();
    {
        std::lock_guard lock(gatt_records_mutex);
        GList* link = gatt_services;
        while (link) {
            // Read before the link is deleted at the end of the loop body.
            GList* next = link->next;
            auto* service = static_cast<gatt_service_info*>(link->data);
            if (!service) return VELMAR_BLUETOOTH_SERVER_ERROR;
            g_list_foreach(service->char_data, gatt_characteristic_free, conn);
            g_list_free(service->char_data);
            // Cleared before the next step can fail. If it does, the service stays listed without
            // characteristics, and another gatt-service-unregister can try again without meeting
            // freed records.
            service->char_data = nullptr;
            if (!g_dbus_connection_unregister_object(conn, service->serv_id)) {
                g_print("failed to unregister service\n");
                command_reason("failed to unregister service");
                return VELMAR_BLUETOOTH_SERVER_ERROR;
            }
            gatt_services = g_list_delete_link(gatt_services, link);
            free_gatt_service_info(service);
            // Brings the counter back so that a rebuilt tree gets the same paths: with two
            // services it stands at 3, and after both are freed at 1 again.
            service_id--;
            link = next;
        }
    }
    // A gatt-service-unregister with nothing exported ends here with an error, and BlueZ is not
    // called.
    if (manager_id == 0 || !g_dbus_connection_unregister_object(conn, manager_id)) {
        g_print("failed to unregister object manager\n");
        command_reason("failed to unregister object manager");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    manager_id = 0;

    g_autoptr(GError) error = nullptr;
    // Runs after the lock is released, because it waits for BlueZ. The local tree is already gone
    // at this point, so a failure changes the command's result but leaves nothing exported.
    g_autoptr(GVariant) reply = bluez_call(conn, m_adapter.load(), GATT_MANAGER_IFACE,
                                           "UnregisterApplication", g_variant_new("(o)", "/"),
                                           &error);
    if (!reply) {
        g_print("failed to UnregisterApplication:%s\n", error ? error->message : "");
        command_reason("failed to UnregisterApplication:%s", error ? error->message : "");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}

void gatt_manager_method_call(GDBusConnection*, const gchar* sender, const gchar* object_path,
                              const gchar* interface_name, const gchar* method_name, GVariant*,
                              GDBusMethodInvocation* invocation, gpointer) {
    // Comes before anything else, so that a refused sender learns nothing about the objects.
    if (gatt_refuse_foreign_sender(sender, object_path, invocation)) return;
    if (g_strcmp0(method_name, "GetManagedObjects") != 0 ||
        g_strcmp0(interface_name, OBJECT_MANAGER_IFACE) != 0) {
        gatt_answer_unserved(invocation, interface_name, method_name);
        return;
    }
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    {
        // Held for the whole walk so that the lists and values cannot change between objects. The
        // command thread is typically waiting in RegisterApplication at this time and must not
        // hold the lock itself.
        std::lock_guard lock(gatt_records_mutex);
        // Walks the services from last to first, while characteristics and descriptors keep the
        // order in which they were added.
        for (GList* s = g_list_last(gatt_services); s; s = s->prev) {
            auto* service = static_cast<gatt_service_info*>(s->data);
            if (!service) {
                g_print("service is NULL\n");
                continue;
            }
            // Each object becomes one entry with a single interface, path -> {interface ->
            // properties}. The "@" forms take over the floating variants, so nothing has to be
            // released here.
            g_variant_builder_add(&objects, "{o@a{sa{sv}}}", service->serv_path,
                                  g_variant_new_parsed("{%s: %@a{sv}}", SERVICE_IFACE,
                                                       service_properties(service)));
            for (GList* c = service->char_data; c; c = c->next) {
                auto* characteristic = static_cast<gatt_char_info*>(c->data);
                g_variant_builder_add(
                    &objects, "{o@a{sa{sv}}}", characteristic->char_path,
                    g_variant_new_parsed("{%s: %@a{sv}}", CHARACTERISTIC_IFACE,
                                         characteristic_properties(characteristic,
                                                                   service->serv_path)));
                for (GList* d = characteristic->desc_data; d; d = d->next) {
                    auto* descriptor = static_cast<gatt_desc_info*>(d->data);
                    g_variant_builder_add(
                        &objects, "{o@a{sa{sv}}}", descriptor->desc_path,
                        g_variant_new_parsed("{%s: %@a{sv}}", DESCRIPTOR_IFACE,
                                             descriptor_properties(descriptor,
                                                                   characteristic->char_path)));
                }
            }
        }
    }
    // The variants hold copies of the record data, so the reply can be sent after the lock is
    // released.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(a{oa{sa{sv}}})", &objects));
}
