// The daemon's own GATT application: the demonstration service exported on the bus and
// registered with BlueZ, the handlers that answer remote clients, and the local commands that
// read, write and notify its values.
#include <cstring>
#include <mutex>
#include <string>

#include "api/api_reply.h"
#include "bus/bus.h"
#include "events/daemon_events.h"
#include "gatt_client/gatt.h"
#include "core/halyard.h"
#include "core/reregister.h"

std::mutex gatt_records_mutex;
GList* gatt_services = nullptr;

namespace {

constexpr const char* OBJECT_MANAGER_IFACE = "org.freedesktop.DBus.ObjectManager";
constexpr const char* PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";
constexpr const char* SERVICE_IFACE = "org.bluez.GattService1";
constexpr const char* CHARACTERISTIC_IFACE = "org.bluez.GattCharacteristic1";
constexpr const char* DESCRIPTOR_IFACE = "org.bluez.GattDescriptor1";
constexpr const char* GATT_MANAGER_IFACE = "org.bluez.GattManager1";

constexpr const char* DEMO_SERVICE_UUID = "00001802-0000-1000-8000-00805f9b34fb";
constexpr const char* ALERT_LEVEL_UUID = "00002a06-0000-1000-8000-00805f9b34fb";
constexpr const char* ALERT_DESCRIPTOR_UUID = "8260c653-1a54-426b-9e36-e84c238bc669";
constexpr const char* LEVEL_UUID = "00002afa-0000-1000-8000-00805f9b34fb";
constexpr const char* LEVEL_DESCRIPTOR_UUID = "00000000-1a54-426b-9e36-e84c238bc669";

const char* const ias_alert_level_props[] = {"read", "write", "indicate", nullptr};
const char* const level_props[] = {"read", "write", "notify", nullptr};
const char* const desc_props[] = {"read", "write", nullptr};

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
gint32 characteristic_id = 1;
gint32 descriptor_id = 1;
guint manager_id = 0;
gboolean new_service = FALSE;
gboolean new_char = FALSE;
// Whether the demonstration service is meant to be registered (a "gatt-service" completed and
// no "gatt-service-unregister" came since), and the owner of "org.bluez" it is registered with
// (empty: none). Touched only under the command turn.
bool application_wanted = false;
std::string application_owner;

void gatt_service_method_call(GDBusConnection*, const gchar* sender, const gchar* object_path,
                              const gchar*, const gchar* method_name, GVariant*,
                              GDBusMethodInvocation* invocation, gpointer);

// The service object publishes its properties only through the object manager; its handler
// exists so that a direct call is refused instead of being left unanswered.
const GDBusInterfaceVTable service_interface = {gatt_service_method_call, nullptr, nullptr, {}};
const GDBusInterfaceVTable char_interface_vtable = {gatt_char_method_call, nullptr, nullptr, {}};
const GDBusInterfaceVTable descriptor_interface_vtable = {gatt_descriptor_method_call, nullptr,
                                                          nullptr, {}};
const GDBusInterfaceVTable manager_interface_vtable = {gatt_manager_method_call, nullptr, nullptr,
                                                       {}};

GVariant* strv_variant(const char* const* words) {
    return g_variant_new_strv(const_cast<const gchar* const*>(words), -1);
}

GVariant* bytes_variant(const guint8* bytes, gint32 length) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, length > 0 ? length : 0, 1);
}

GVariant* empty_paths_variant() { return g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0); }

// Emits InterfacesAdded from "/" for one object with one interface.
gboolean emit_interfaces_added(GDBusConnection* conn, const gchar* path, const char* interface,
                               GVariant* properties, GError** error) {
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&interfaces, "{s@a{sv}}", interface, properties);
    return g_dbus_connection_emit_signal(conn, nullptr, "/", OBJECT_MANAGER_IFACE,
                                         "InterfacesAdded",
                                         g_variant_new("(oa{sa{sv}})", path, &interfaces), error);
}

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

guint8* new_value_buffer(gint32 length) { return static_cast<guint8*>(g_malloc0(length)); }

void gatt_service_method_call(GDBusConnection*, const gchar* sender, const gchar* object_path,
                              const gchar* interface_name, const gchar* method_name, GVariant*,
                              GDBusMethodInvocation* invocation, gpointer) {
    if (gatt_refuse_foreign_sender(sender, object_path, invocation)) return;
    gatt_answer_unserved(invocation, interface_name, method_name);
}

// The options of a write: prints the "device" entry when it is an object path.
void print_write_origin(GVariant* options) {
    GVariantIter entries;
    g_variant_iter_init(&entries, options);
    const gchar* key;
    GVariant* value_raw;
    while (g_variant_iter_next(&entries, "{&sv}", &key, &value_raw)) {
        g_autoptr(GVariant) value = value_raw;
        if (g_strcmp0(key, "device") == 0 &&
            g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
            g_print("from: %s\n", g_variant_get_string(value, nullptr));
    }
}

// The "value: " line of a read, each stored byte as "0x%02x ", and the bytes as the (ay) answer.
GVariant* read_value_answer(const guint8* value, gint32 length) {
    g_print("value: ");
    for (gint32 i = 0; i < length; ++i) g_print("0x%02x ", value[i]);
    g_print("\n");
    return g_variant_new("(@ay)", bytes_variant(value, length));
}

// A write: the "device" option, then the incoming bytes stored in place up to `length` (the rest
// is dropped), each printed with `byte_format`. Characteristics and descriptors print differently.
void store_written_value(GVariant* parameters, guint8* value, gint32 length,
                         const char* byte_format) {
    g_autoptr(GVariant) bytes = g_variant_get_child_value(parameters, 0);
    g_autoptr(GVariant) options = g_variant_get_child_value(parameters, 1);
    print_write_origin(options);
    g_print("value: ");
    gsize count = 0;
    const auto* incoming = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &count, 1));
    for (gsize i = 0; i < count && i < static_cast<gsize>(length); ++i) {
        value[i] = incoming[i];
        g_print(byte_format, incoming[i]);
    }
    g_print("\n");
}

// No record for the called path: an empty answer, except that a read gets an error, since an
// empty reply would not match its declared (ay) result.
void answer_missing_record(GDBusMethodInvocation* invocation, bool is_read, const char* what) {
    if (is_read)
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed", what);
    else
        g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The option dictionary of a local read or write.
GVariant* local_access_options() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "offset", g_variant_new_uint16(1));
    const gchar* adapter = m_adapter.load();
    if (adapter && g_variant_is_object_path(adapter))
        g_variant_builder_add(&options, "{sv}", "device", g_variant_new_object_path(adapter));
    return g_variant_builder_end(&options);
}

// The lookup of a local read or write: the path is copied so that no lock is held across the
// call to the daemon's own object.
bool copy_path_from_uuid(const char* uuid, gchar** path, gboolean* char_flag) {
    std::lock_guard lock(gatt_records_mutex);
    const service_path found = gatt_find_path_from_uuid(uuid);
    if (!found.object_path) return false;
    *path = g_strdup(found.object_path);
    *char_flag = found.char_flag;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure pieces

gchar* gatt_service_object_path(const char* adapter_path, const char* address, int number) {
    g_auto(GStrv) pieces = g_strsplit(address ? address : "", ":", -1);
    g_autofree gchar* joined = g_strjoinv("_", pieces);
    return g_strdup_printf("%s/dev_%s/service%d", adapter_path ? adapter_path : "", joined, number);
}

guint8 notify_value_byte(const char* value_in) {
    if (!value_in) return 0;
    const char* p = value_in;
    while (g_ascii_isspace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Modulo 256 digit by digit: exact low 8 bits however long the number is.
    unsigned low_bits = 0;
    for (; g_ascii_isdigit(*p); ++p) low_bits = (low_bits * 10 + (*p - '0')) & 0xffu;
    return static_cast<guint8>(negative ? (0x100u - low_bits) & 0xffu : low_bits);
}

bool gatt_sender_allowed(const gchar* sender) {
    if (!sender) return false;
    return sender_is_bluez(sender) || g_strcmp0(sender, serv_unique_name) == 0;
}

bool gatt_refuse_foreign_sender(const gchar* sender, const gchar* object_path,
                           GDBusMethodInvocation* invocation) {
    if (gatt_sender_allowed(sender)) return false;
    g_print("refused call on %s from %s: not the owner of %s\n", object_path,
            text_or_unknown(sender), BLUEZ_BUS_NAME);
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Only the Bluetooth daemon may use this object");
    return true;
}

void gatt_answer_unserved(GDBusMethodInvocation* invocation, const gchar* interface_name,
                     const gchar* method_name) {
    if (g_strcmp0(interface_name, PROPERTIES_IFACE) == 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.NotSupported",
            "Properties are published through the object manager at /");
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method_name ? method_name : "");
}

// ---------------------------------------------------------------------------------------------
// Records

void free_gatt_desc_info(gatt_desc_info* info) {
    if (!info) return;
    g_free(info->desc_path);
    g_free(info->desc_uuid);
    g_free(info->desc_value);
    g_free(info);
}

void free_gatt_char_info(gatt_char_info* info) {
    if (!info) return;
    g_free(info->char_path);
    g_free(info->char_uuid);
    g_free(info->char_value);
    g_free(info);
}

void free_gatt_service_info(gatt_service_info* info) {
    if (!info) return;
    g_free(info->serv_path);
    g_free(info->serv_uuid);
    g_free(info);
}

gatt_service_info* find_service_from_service(const char* serv_path) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (service && g_strcmp0(service->serv_path, serv_path) == 0) return service;
    }
    return nullptr;
}

gatt_char_info* gatt_find_char_from_path(const char* char_path) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (!service) continue;
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            if (g_strcmp0(characteristic->char_path, char_path) == 0) return characteristic;
        }
    }
    return nullptr;
}

gatt_desc_info* gatt_find_desc_from_path(const char* desc_path) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (!service) continue;
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            for (GList* d = characteristic->desc_data; d; d = d->next) {
                auto* descriptor = static_cast<gatt_desc_info*>(d->data);
                if (g_strcmp0(descriptor->desc_path, desc_path) == 0) return descriptor;
            }
        }
    }
    return nullptr;
}

service_path gatt_find_path_from_uuid(const char* uuid) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (!service) continue;
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            if (g_strcmp0(characteristic->char_uuid, uuid) == 0)
                return {TRUE, characteristic->char_path};
            for (GList* d = characteristic->desc_data; d; d = d->next) {
                auto* descriptor = static_cast<gatt_desc_info*>(d->data);
                if (g_strcmp0(descriptor->desc_uuid, uuid) == 0)
                    return {FALSE, descriptor->desc_path};
            }
        }
    }
    return {FALSE, nullptr};
}

gatt_char_info* gatt_find_char_from_uuid(const char* uuid) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (!service) continue;
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            if (g_strcmp0(characteristic->char_uuid, uuid) == 0) return characteristic;
        }
    }
    return nullptr;
}

bool gatt_services_exist() {
    std::lock_guard lock(gatt_records_mutex);
    return gatt_services != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Building the tree

gboolean gatt_register_objmanager(GDBusConnection* conn, const char* path) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(manager_introspection_xml, &error);
    if (!node) {
        g_print("failed to get node_info: %s\n", error->message);
        return FALSE;
    }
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

gboolean gatt_add_service(GDBusConnection* conn, const char* uuid, gchar** service_path_out) {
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
    service_id++;
    *service_path_out = g_strdup(path);

    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(service_introspection_xml, &error);
    if (!node) {
        g_print("Failed to get node_info: %s\n", error->message);
        return FALSE;
    }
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
    service->is_svc_primary = TRUE;
    g_autoptr(GVariant) properties = g_variant_ref_sink(service_properties(service));
    {
        std::lock_guard lock(gatt_records_mutex);
        gatt_services = g_list_append(gatt_services, service);
    }
    if (!emit_interfaces_added(conn, path, SERVICE_IFACE, properties, &error)) {
        g_print("Failed to emit signal: %s\n", error ? error->message : "");
        return FALSE;
    }
    new_service = TRUE;
    return TRUE;
}

gboolean gatt_add_characteristic(GDBusConnection* conn, const char* service_path,
                                 const char* char_uuid, gchar** char_path_out) {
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
    const gint32 number = characteristic_id++;
    g_autofree gchar* path = g_strdup_printf("%s/characteristic%d", service_path, number);
    *char_path_out = g_strdup(path);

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
    characteristic->value_length = 1;
    characteristic->char_value = new_value_buffer(characteristic->value_length);
    characteristic->char_flags = characteristic_id == 2 ? ias_alert_level_props : level_props;
    characteristic->is_notifying = FALSE;

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "UUID", g_variant_new_string(char_uuid));
    g_variant_builder_add(&properties, "{sv}", "Service", g_variant_new_object_path(service_path));
    g_variant_builder_add(&properties, "{sv}", "Flags", strv_variant(characteristic->char_flags));
    g_variant_builder_add(&properties, "{sv}", "Descriptors", empty_paths_variant());
    g_autoptr(GVariant) announced = g_variant_ref_sink(g_variant_builder_end(&properties));
    {
        std::lock_guard lock(gatt_records_mutex);
        service->char_data = g_list_append(service->char_data, characteristic);
    }
    if (!emit_interfaces_added(conn, path, CHARACTERISTIC_IFACE, announced, &error)) {
        g_print("Emitsignal failed: %s\n", error ? error->message : "");
        return FALSE;
    }
    new_char = TRUE;
    return TRUE;
}

gboolean gatt_add_descriptor(GDBusConnection* conn, const char* char_path, const char* desc_uuid) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusNodeInfo) node =
        g_dbus_node_info_new_for_xml(descriptors_introspection_xml, &error);
    if (!node) {
        g_print("failed to get descriptors node_info: %s!\n", error->message);
        return FALSE;
    }
    if (new_char) {
        descriptor_id = 1;
        new_char = FALSE;
    }
    gatt_char_info* characteristic;
    {
        std::lock_guard lock(gatt_records_mutex);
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
    descriptor->value_length = 1;
    descriptor->desc_value = new_value_buffer(descriptor->value_length);
    descriptor->desc_flags = desc_props;

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "UUID", g_variant_new_string(desc_uuid));
    g_variant_builder_add(&properties, "{sv}", "Characteristic", g_variant_new_object_path(char_path));
    g_variant_builder_add(&properties, "{sv}", "Flags", strv_variant(desc_props));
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

namespace {

// RegisterApplication with the current adapter; on success the application is recorded as
// registered with the owner of "org.bluez" at the time of the call.
bool register_application(GDBusConnection* conn, const char* path, GError** error) {
    // BlueZ calls GetManagedObjects back while this waits: the main loop must be free to answer.
    const std::string owner = bluez_owner();
    g_autoptr(GVariant) reply =
        bluez_call(conn, m_adapter.load(), GATT_MANAGER_IFACE, "RegisterApplication",
                   g_variant_new("(o@a{sv})", path, g_variant_new_array(G_VARIANT_TYPE("{sv}"),
                                                                        nullptr, 0)),
                   error);
    if (!reply) return false;
    application_owner = owner;
    return true;
}

}  // namespace

gboolean gatt_registerApplication(GDBusConnection* conn, const char* path) {
    g_autoptr(GError) error = nullptr;
    if (!register_application(conn, path, &error)) {
        g_print("RegisterApplication failed: %s\n", error ? error->message : "");
        return FALSE;
    }
    return TRUE;
}

bool gatt_application_pending(const std::string& owner) {
    return application_wanted && application_owner != owner;
}

reregistration gatt_application_reregister(GDBusConnection* conn, const std::string& owner) {
    if (!gatt_application_pending(owner)) return {};
    g_autoptr(GError) error = nullptr;
    if (register_application(conn, "/", &error)) return {reregistration::outcome::done, {}};
    // A call that reached this owner before it was seen taking the name has registered it.
    g_autofree gchar* remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
    if (g_strcmp0(remote, "org.bluez.Error.AlreadyExists") == 0) {
        application_owner = owner;
        return {reregistration::outcome::done, "it was registered already"};
    }
    return {reregistration::outcome::failed, error ? error->message : "no reply"};
}

int gatt_service(GDBusConnection* conn) {
    // The whole tree is in place but the current owner of "org.bluez" does not have it (it
    // restarted, or refused the re-registration): register it again instead of failing at the
    // export of an object that is there.
    if (gatt_application_pending(bluez_owner())) {
        if (!gatt_registerApplication(conn, "/")) {
            g_print("failed to registerApplication\n");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        return VELMAR_BLUETOOTH_SUCCESS;
    }
    if (!gatt_register_objmanager(conn, "/")) {
        g_print("failed to register\n");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    g_autofree gchar* service_path = nullptr;
    if (!gatt_add_service(conn, DEMO_SERVICE_UUID, &service_path)) {
        g_print("failed to add service\n");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    struct attribute_pair {
        const char* char_uuid;
        const char* desc_uuid;
    };
    for (const attribute_pair& pair : {attribute_pair{ALERT_LEVEL_UUID, ALERT_DESCRIPTOR_UUID},
                                       attribute_pair{LEVEL_UUID, LEVEL_DESCRIPTOR_UUID}}) {
        g_autofree gchar* char_path = nullptr;
        if (!gatt_add_characteristic(conn, service_path, pair.char_uuid, &char_path)) {
            g_print("failed to add characteristic\n");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        if (!gatt_add_descriptor(conn, char_path, pair.desc_uuid)) {
            g_print("failed to add descriptor\n");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
    }
    if (!gatt_registerApplication(conn, "/")) {
        g_print("failed to registerApplication\n");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    application_wanted = true;
    return VELMAR_BLUETOOTH_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Teardown; the caller holds gatt_records_mutex, so no handler reaches a record being freed.
// Unexporting does not wait for the main loop, so holding the lock across it is safe.

void gatt_descriptor_free(gpointer data, gpointer user_data) {
    auto* descriptor = static_cast<gatt_desc_info*>(data);
    auto* conn = static_cast<GDBusConnection*>(user_data);
    if (!g_dbus_connection_unregister_object(conn, descriptor->desc_id))
        g_print("failed to unregister descriptor\n");
    descriptor->desc_id = 0;
    free_gatt_desc_info(descriptor);
    descriptor_id--;
}

void gatt_characteristic_free(gpointer data, gpointer user_data) {
    auto* characteristic = static_cast<gatt_char_info*>(data);
    auto* conn = static_cast<GDBusConnection*>(user_data);
    g_list_foreach(characteristic->desc_data, gatt_descriptor_free, conn);
    if (!g_dbus_connection_unregister_object(conn, characteristic->char_id))
        g_print("failed to unregister characteristic\n");
    characteristic->char_id = 0;
    g_list_free(characteristic->desc_data);
    characteristic->desc_data = nullptr;
    free_gatt_char_info(characteristic);
    characteristic_id--;
}

int gatt_service_unregister(GDBusConnection* conn) {
    // Asked to go: never registered again with a BlueZ that returns, whatever fails below.
    application_wanted = false;
    application_owner.clear();
    {
        std::lock_guard lock(gatt_records_mutex);
        GList* link = gatt_services;
        while (link) {
            GList* next = link->next;
            auto* service = static_cast<gatt_service_info*>(link->data);
            if (!service) return VELMAR_BLUETOOTH_SERVER_ERROR;
            g_list_foreach(service->char_data, gatt_characteristic_free, conn);
            g_list_free(service->char_data);
            service->char_data = nullptr;
            if (!g_dbus_connection_unregister_object(conn, service->serv_id)) {
                g_print("failed to unregister service\n");
                return VELMAR_BLUETOOTH_SERVER_ERROR;
            }
            gatt_services = g_list_delete_link(gatt_services, link);
            free_gatt_service_info(service);
            service_id--;
            link = next;
        }
    }
    if (manager_id == 0 || !g_dbus_connection_unregister_object(conn, manager_id)) {
        g_print("failed to unregister object manager\n");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    manager_id = 0;

    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = bluez_call(conn, m_adapter.load(), GATT_MANAGER_IFACE,
                                           "UnregisterApplication", g_variant_new("(o)", "/"),
                                           &error);
    if (!reply) {
        g_print("failed to UnregisterApplication:%s\n", error ? error->message : "");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Handlers (main loop)

void gatt_manager_method_call(GDBusConnection*, const gchar* sender, const gchar* object_path,
                              const gchar* interface_name, const gchar* method_name, GVariant*,
                              GDBusMethodInvocation* invocation, gpointer) {
    if (gatt_refuse_foreign_sender(sender, object_path, invocation)) return;
    if (g_strcmp0(method_name, "GetManagedObjects") != 0 ||
        g_strcmp0(interface_name, OBJECT_MANAGER_IFACE) != 0) {
        gatt_answer_unserved(invocation, interface_name, method_name);
        return;
    }
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    {
        std::lock_guard lock(gatt_records_mutex);
        for (GList* s = g_list_last(gatt_services); s; s = s->prev) {
            auto* service = static_cast<gatt_service_info*>(s->data);
            if (!service) {
                g_print("service is NULL\n");
                continue;
            }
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
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(a{oa{sa{sv}}})", &objects));
}

void gatt_char_method_call(GDBusConnection* conn, const gchar* sender, const gchar* object_path,
                           const gchar* interface_name, const gchar* method_name,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (gatt_refuse_foreign_sender(sender, object_path, invocation)) return;
    const bool is_characteristic_call = g_strcmp0(interface_name, CHARACTERISTIC_IFACE) == 0;
    const bool notify_change = is_characteristic_call && (g_strcmp0(method_name, "StartNotify") == 0 ||
                                                          g_strcmp0(method_name, "StopNotify") == 0);
    std::unique_lock lock(gatt_records_mutex);
    gatt_char_info* characteristic = gatt_find_char_from_path(object_path);
    if (!characteristic) {
        lock.unlock();
        g_print("failed to find service for %s\n", object_path);
        answer_missing_record(invocation,
                              is_characteristic_call && g_strcmp0(method_name, "ReadValue") == 0,
                              "No such characteristic");
        return;
    }
    if (is_characteristic_call && g_strcmp0(method_name, "ReadValue") == 0) {
        g_print("charateristic(%s): read value\n", characteristic->char_uuid);
        events_server_read(sender, object_path, characteristic->char_uuid, parameters);
        GVariant* answer =
            read_value_answer(characteristic->char_value, characteristic->value_length);
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, answer);
    } else if (is_characteristic_call && g_strcmp0(method_name, "WriteValue") == 0) {
        g_print("charateristic(%s): write value\n", characteristic->char_uuid);
        events_server_write(sender, object_path, characteristic->char_uuid, parameters);
        if (variant_has_type(parameters, "(aya{sv})", "WriteValue"))
            store_written_value(parameters, characteristic->char_value,
                                characteristic->value_length, "0x%02x\n");
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (notify_change) {
        const bool start = g_strcmp0(method_name, "StartNotify") == 0;
        g_print(start ? "charateristic(%s): start notify\n" : "charateristic(%s): stop notify\n",
                characteristic->char_uuid);
        characteristic->is_notifying = start;
        events_server_subscription(object_path, characteristic->char_uuid, start);
        lock.unlock();
        g_autoptr(GError) error = nullptr;
        if (!emit_characteristic_changed(conn, object_path, "Notifying",
                                         g_variant_new_boolean(start), &error))
            g_print("failed to notify-send value: %s\n", error ? error->message : "");
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        lock.unlock();
        // IndicateConfirm carries nothing to act on; it only needs its (empty) answer.
        if (is_characteristic_call && g_strcmp0(method_name, "IndicateConfirm") == 0)
            g_dbus_method_invocation_return_value(invocation, nullptr);
        else
            gatt_answer_unserved(invocation, interface_name, method_name);
    }
}

void gatt_descriptor_method_call(GDBusConnection*, const gchar* sender, const gchar* object_path,
                                 const gchar* interface_name, const gchar* method_name,
                                 GVariant* parameters, GDBusMethodInvocation* invocation,
                                 gpointer) {
    if (gatt_refuse_foreign_sender(sender, object_path, invocation)) return;
    const bool is_descriptor_call = g_strcmp0(interface_name, DESCRIPTOR_IFACE) == 0;
    std::unique_lock lock(gatt_records_mutex);
    gatt_desc_info* descriptor = gatt_find_desc_from_path(object_path);
    if (!descriptor) {
        lock.unlock();
        g_print("failed to find descriptor for %s\n", object_path);
        answer_missing_record(invocation,
                              is_descriptor_call && g_strcmp0(method_name, "ReadValue") == 0,
                              "No such descriptor");
        return;
    }
    if (is_descriptor_call && g_strcmp0(method_name, "ReadValue") == 0) {
        g_print("descriptor(%s): read value\n", descriptor->desc_uuid);
        events_server_read(sender, object_path, descriptor->desc_uuid, parameters);
        GVariant* answer = read_value_answer(descriptor->desc_value, descriptor->value_length);
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, answer);
    } else if (is_descriptor_call && g_strcmp0(method_name, "WriteValue") == 0) {
        if (variant_has_type(parameters, "(aya{sv})", "WriteValue")) {
            g_print("descriptor(%s): write value\n", descriptor->desc_uuid);
            events_server_write(sender, object_path, descriptor->desc_uuid, parameters);
            store_written_value(parameters, descriptor->desc_value, descriptor->value_length,
                                "0x%02x ");
        }
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        lock.unlock();
        gatt_answer_unserved(invocation, interface_name, method_name);
    }
}

// ---------------------------------------------------------------------------------------------
// Local attribute commands (listener thread)

int service_read(GDBusConnection* conn, const char* uuid) {
    g_autofree gchar* path = nullptr;
    gboolean char_flag = FALSE;
    if (!copy_path_from_uuid(uuid, &path, &char_flag)) {
        g_print("failed to find path from uuid\n");
        return VELMAR_BLUETOOTH_GATT_NO_SERVICE;
    }
    // Addressed to the daemon itself: the main loop answers while this thread waits.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        bus_call(conn, serv_unique_name, path, char_flag ? CHARACTERISTIC_IFACE : DESCRIPTOR_IFACE,
                 "ReadValue", g_variant_new("(@a{sv})", local_access_options()), &error);
    if (!reply) {
        g_print("failed to read value: %s\n", error ? error->message : "");
        return VELMAR_BLUETOOTH_GATT_NO_SERVICE;
    }
    if (reply_active() && variant_has_type(reply, "(ay)", "ReadValue reply")) {
        g_autoptr(GVariant) value = g_variant_get_child_value(reply, 0);
        gsize length = 0;
        const auto* bytes = static_cast<const guint8*>(g_variant_get_fixed_array(value, &length, 1));
        reply_record record("value");
        record.set("uuid", uuid).set("path", path).set_hex("value", bytes, length);
        record.set("length", static_cast<gint64>(length));
        reply_data(record);
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}

namespace {

// Takes the floating "ay" `bytes`.
int write_local_attribute(GDBusConnection* conn, const char* uuid, const char* value_in, GVariant* bytes) {
    g_autoptr(GVariant) owned_bytes = g_variant_ref_sink(bytes);
    g_autofree gchar* path = nullptr;
    gboolean char_flag = FALSE;
    if (!copy_path_from_uuid(uuid, &path, &char_flag)) {
        g_print("failed to find path from uuid\n");
        return VELMAR_BLUETOOTH_GATT_NO_SERVICE;
    }
    if (!value_in) {
        g_print("parameters are needed\n");
        return VELMAR_BLUETOOTH_PARAM_ERR;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = bus_call(
        conn, serv_unique_name, path, char_flag ? CHARACTERISTIC_IFACE : DESCRIPTOR_IFACE,
        "WriteValue", g_variant_new("(@ay@a{sv})", owned_bytes, local_access_options()), &error);
    if (!reply) {
        g_print("failed to read value: %s\n", error ? error->message : "");
        return VELMAR_BLUETOOTH_GATT_NO_SERVICE;
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}

}  // namespace

int service_write(GDBusConnection* conn, const char* uuid, const char* value_in) {
    // The text and its terminating zero; the handler keeps the first value_length bytes.
    static const char none[] = "";
    const char* text = value_in ? value_in : none;
    return write_local_attribute(conn, uuid, value_in,
                                 bytes_variant(reinterpret_cast<const guint8*>(text),
                                               static_cast<gint32>(strlen(text) + 1)));
}

int service_write_bytes(GDBusConnection* conn, const char* uuid, const guint8* bytes, gsize length) {
    static const guint8 none = 0;
    return write_local_attribute(conn, uuid, "", bytes_variant(length ? bytes : &none, static_cast<gint32>(length)));
}

int notify_send(GDBusConnection* conn, const char* char_uuid, const char* value_in,
                gboolean indicate_flag) {
    if (!char_uuid || !value_in) {
        g_print("parameters are needed\n");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    g_autofree gchar* path = nullptr;
    g_autoptr(GVariant) value = nullptr;
    {
        std::lock_guard lock(gatt_records_mutex);
        gatt_char_info* characteristic = gatt_find_char_from_uuid(char_uuid);
        if (!characteristic) {
            g_print("failed to find characteristic\n");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        if (!characteristic->is_notifying) {
            g_print("Connected client is not at notifying status\n");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        const guint8 byte = notify_value_byte(value_in);
        g_print("send value: ");
        for (gint32 i = 0; i < characteristic->value_length; ++i) {
            characteristic->char_value[i] = byte;
            g_print("%d ", byte);
        }
        g_print("\n");
        value = g_variant_ref_sink(
            bytes_variant(characteristic->char_value, characteristic->value_length));
        path = g_strdup(characteristic->char_path);
    }
    g_autoptr(GError) error = nullptr;
    if (!emit_characteristic_changed(conn, path, "Value", value, &error)) {
        g_print("failed to notify-send value: %s\n", error ? error->message : "");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    events_server_sent(path, char_uuid, value, indicate_flag);
    if (indicate_flag) {
        g_print("GATT server sending indication\n");
        g_print("GATT server received confirmation\n");
    } else {
        g_print("GATT server sending notification\n");
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}
