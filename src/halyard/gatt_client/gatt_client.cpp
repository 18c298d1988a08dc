// The GATT client: the attribute tree of a remote device, the lookup of a remote attribute by
// UUID, and reading, writing and switching notifications of that attribute.
#include "gatt_client/gatt_client.h"

#include <cstring>

#include "api/api_reply.h"
#include "bus/bus.h"
#include "bus/registry.h"
#include "bus/remote_text.h"
#include "common/identifiers.h"
#include "common/result_codes.h"
#include "device/btctl.h"
#include "events/daemon_events.h"
#include "gatt_client/services_resolved.h"
#include "gatt_server/gatt_file.h"
#include "gatt_server/gatt_server.h"

namespace {

// The remote GATT interfaces; every lookup result names one of these strings.
constexpr const char* gatt_ifacelist[] = {SERVICE_IFACE, CHARACTERISTIC_IFACE, DESCRIPTOR_IFACE};

// All properties of one interface on `object_path`, or null. Takes over the floating "(s)"
// argument tuple that names the interface.
GVariant* list_variant(GDBusConnection* conn, const gchar* object_path, GVariant* parameter) {
    g_autoptr(GError) error = nullptr;
    GVariant* reply = bluez_call(conn, object_path, PROPERTIES_IFACE, "GetAll", parameter, &error);
    if (!reply) {
        g_print("failed to get properties: %s\n", error ? error->message : "no reply");
        return nullptr;
    }
    return reply;
}

// The a{sv} of a GetAll reply, or null when it has another shape.
GVariant* properties_of(GVariant* reply) {
    if (!variant_has_type(reply, "(a{sv})", "GetAll reply")) return nullptr;
    return g_variant_get_child_value(reply, 0);
}

void print_attribute(const gchar* title, const gchar* object_path, const gchar* uuid) {
    g_print("[NEW]%s\n", title);
    g_print("    %s\n", object_path);
    // An object without a "UUID" prints the same placeholder as the registry's lines.
    g_print("    %s\n", remote_text_or_unknown(uuid).c_str());
}

// The record of one attribute for a scripting client: what it is, its path, UUID, parent
// and, for characteristics and descriptors, its flags.
void reply_attribute(const char* kind, const gchar* object_path, const gchar* uuid, GVariant* properties,
                     const char* parent_key, const char* parent_name) {
    reply_record record(kind);
    record.set("path", object_path).set("uuid", uuid);
    gchar* parent = nullptr;
    g_variant_lookup(properties, parent_key, "o", &parent);
    record.set(parent_name, parent);
    g_free(parent);
    if (strcmp(kind, "service") == 0) {
        record.set("primary", vardict_bool(properties, "Primary"));
    } else {
        g_autofree const gchar** flags = nullptr;
        g_variant_lookup(properties, "Flags", "^a&s", &flags);
        record.set_strv("flags", flags);
    }
    reply_data(record);
}

void print_service(GDBusConnection* conn, const gchar* object_path) {
    g_autoptr(GVariant) reply = list_variant(conn, object_path, g_variant_new("(s)", SERVICE_IFACE));
    if (!reply) return;
    g_autoptr(GVariant) properties = properties_of(reply);
    if (!properties) return;
    const bool is_primary = vardict_bool(properties, "Primary");
    g_autofree gchar* uuid = vardict_dup_string(properties, "UUID");
    print_attribute(is_primary ? "Primary Service" : "Service", object_path, uuid);
    if (reply_active()) reply_attribute("service", object_path, uuid, properties, "Device", "device");
}

void print_leaf(GDBusConnection* conn, const gchar* object_path, const gchar* interface,
                const gchar* title) {
    g_autoptr(GVariant) reply = list_variant(conn, object_path, g_variant_new("(s)", interface));
    if (!reply) return;
    g_autoptr(GVariant) properties = properties_of(reply);
    if (!properties) return;
    g_autofree gchar* uuid = vardict_dup_string(properties, "UUID");
    print_attribute(title, object_path, uuid);
    if (!reply_active()) return;
    if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0)
        reply_attribute("characteristic", object_path, uuid, properties, "Service", "service");
    else
        reply_attribute("descriptor", object_path, uuid, properties, "Characteristic", "characteristic");
}

void print_characteristic(GDBusConnection* conn, const gchar* object_path) {
    print_leaf(conn, object_path, CHARACTERISTIC_IFACE, "Characteristic");
}

void print_descriptor(GDBusConnection* conn, const gchar* object_path) {
    print_leaf(conn, object_path, DESCRIPTOR_IFACE, "Descriptor");
}

// Prints every entry of `source` below `path`, each followed by its children. The level is
// told by which registry list `source` is.
void list_attributes(GDBusConnection* conn, const path_list& source, const gchar* path) {
    if (!path) {
        g_print("path is NULL\n");
        return;
    }
    for (const gchar* entry : source.snapshot()) {
        if (!g_str_has_prefix(entry, path)) continue;
        if (&source == &m_gatt_servlist) {
            print_service(conn, entry);
            list_attributes(conn, m_gatt_charlist, entry);
        } else if (&source == &m_gatt_charlist) {
            print_characteristic(conn, entry);
            list_attributes(conn, m_gatt_desclist, entry);
        } else if (&source == &m_gatt_desclist) {
            print_descriptor(conn, entry);
        }
    }
}

// The "(v)" reply of a Get of "UUID", or null. Errors of this call are not collected.
GVariant* get_uuid(GDBusConnection* conn, const gchar* object_path, const gchar* interface) {
    return bluez_call(conn, object_path, PROPERTIES_IFACE, "Get",
                      g_variant_new("(ss)", interface, "UUID"), nullptr);
}

bool uuid_matches(GDBusConnection* conn, const gchar* object_path, const gchar* interface,
                  const gchar* uuid) {
    g_autoptr(GVariant) reply = get_uuid(conn, object_path, interface);
    if (!reply) return false;
    g_autofree gchar* object_uuid = reply_dup_string(reply);
    return g_strcmp0(object_uuid, uuid) == 0;
}

// {"offset": uint16 0}: reads and writes always start at the beginning of the value.
GVariant* offset_options() {
    g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "offset", g_variant_new_uint16(0));
    return g_variant_builder_end(&builder);
}

// The ReadValue reply, or null after printing the bus error. `param` is not taken over.
GVariant* read_value(GDBusConnection* conn, const gchar* attributes, const gchar* object_path,
                     GVariant* param) {
    g_autoptr(GError) error = nullptr;
    GVariant* reply = bluez_call(conn, object_path, attributes, "ReadValue", param, &error);
    if (error) g_print("failed to read value: %s\n", error->message);
    return reply;
}

// True when WriteValue succeeded; prints the bus error otherwise. `param` is not taken over.
bool write_value(GDBusConnection* conn, const gchar* attributes, const gchar* object_path,
                 GVariant* param) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = bluez_call(conn, object_path, attributes, "WriteValue", param, &error);
    if (!reply) {
        g_print("failed to write value: %s\n", error ? error->message : "no reply");
        return false;
    }
    return true;
}

// A scripting request on a device that is connected but not resolved yet waits for its
// attributes, up to the request's time-out; the command socket's commands go on at once.
// False when the time-out passed first: the attributes are not there to be found.
bool wait_for_services(const gchar* device_path) {
    reply_sink* sink = reply_active();
    if (!sink || sink->deadline() == 0) return true;
    switch (services_resolved_wait(device_path, sink->deadline())) {
    case services_wait::not_needed: return true;
    case services_wait::ended: g_print("waited for the services of %s\n", device_path); return true;
    case services_wait::timed_out: break;
    }
    g_print("the services of %s were not resolved within the request's time-out\n", device_path);
    return false;
}

bool is_readable_kind(const gatt_struct& found) {
    return found.object_path && found.iface && g_strcmp0(found.iface, SERVICE_IFACE) != 0;
}

// The attribute under the device at `device_path`.
gatt_struct find_attribute_under(GDBusConnection* conn, const gchar* uuid, const gchar* device_path) {
    if (!wait_for_services(device_path)) return {path_ref(), nullptr};
    for (const path_ref& path : m_gatt_servlist.snapshot()) {
        if (!g_str_has_prefix(path, device_path)) continue;
        if (uuid_matches(conn, path, SERVICE_IFACE, uuid)) return {path, gatt_ifacelist[0]};
    }
    for (const path_ref& path : m_gatt_charlist.snapshot()) {
        if (!g_str_has_prefix(path, device_path)) continue;
        if (uuid_matches(conn, path, CHARACTERISTIC_IFACE, uuid)) return {path, gatt_ifacelist[1]};
    }
    // Descriptors: the UUID is read before the device test, so every listed descriptor costs
    // one Get, those of other devices included.
    for (const path_ref& path : m_gatt_desclist.snapshot()) {
        const bool matches = uuid_matches(conn, path, DESCRIPTOR_IFACE, uuid);
        if (!g_str_has_prefix(path, device_path)) continue;
        if (matches) return {path, gatt_ifacelist[2]};
    }
    return {path_ref(), nullptr};
}

int read_found(GDBusConnection* conn, const gchar* uuid, const gatt_struct& found);

}  // namespace

GVariant* gatt_value_bytes(const gchar* text) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text, strlen(text) + 1, 1);
}

int list_serviceinfo(GDBusConnection* conn, const gchar* address) {
    const path_ref device_path = find_device(conn, m_devlist, address);
    if (!device_path) {
        g_print("failed to find device\n");
        command_reason("failed to find device");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    // Attributes listed before the resolution may be stale: none is asked for.
    if (!wait_for_services(device_path)) return VELMAR_BLUETOOTH_GATT_NO_CHARACTIC;
    list_attributes(conn, m_gatt_servlist, device_path);
    return VELMAR_BLUETOOTH_SUCCESS;
}

gatt_struct find_objectPath(GDBusConnection* conn, const gchar* uuid, const gatt_device& device) {
    if (!uuid) {
        g_print("uuid is NULL\n");
        return {path_ref(), nullptr};
    }
    if (device.path) return find_attribute_under(conn, uuid, device.path);
    const path_ref device_path =
        device.address ? find_device(conn, m_devlist, device.address) : find_connect_device(conn);
    if (!device_path) {
        g_print("failed to find device\n");
        return {path_ref(), nullptr};
    }
    return find_attribute_under(conn, uuid, device_path);
}

int gatt_read(GDBusConnection* conn, const gchar* uuid, const gatt_device& device) {
    return read_found(conn, uuid, find_objectPath(conn, uuid, device));
}

namespace {

int read_found(GDBusConnection* conn, const gchar* uuid, const gatt_struct& found) {
    g_autoptr(GVariant) param = g_variant_ref_sink(g_variant_new("(@a{sv})", offset_options()));

    if (!is_readable_kind(found)) {
        g_print("No such characteristic or descriptor!\n");
        command_reason("No such characteristic or descriptor!");
        return VELMAR_BLUETOOTH_GATT_NO_CHARACTIC;
    }

    events_read_started(found.object_path);
    g_autoptr(GVariant) reply = read_value(conn, found.iface, found.object_path, param);
    events_value_read(found.object_path, found.iface, reply);
    // A reply of another shape is as good as none: there are no value bytes in it.
    if (!reply || !variant_has_type(reply, "(ay)", "ReadValue reply")) {
        g_print("failed to read value!\n");
        command_reason("failed to read value!");
        return VELMAR_BLUETOOTH_GATT_NO_CHARACTIC;
    }
    g_autoptr(GVariant) value = g_variant_get_child_value(reply, 0);
    gsize length = 0;
    const auto* bytes = static_cast<const guint8*>(g_variant_get_fixed_array(value, &length, 1));
    if (reply_active()) {
        // The 128-bit form whatever the caller typed (the command socket's word is exact).
        const std::string full = bt_uuid_normalize(uuid ? uuid : "");
        const std::string short_form = bt_uuid_short(full.c_str());
        reply_record record("value");
        record.set("uuid", full.empty() ? uuid : full.c_str());
        record.set("short_uuid", short_form.empty() ? nullptr : short_form.c_str());
        record.set("path", found.object_path).set_hex("value", bytes, length);
        record.set("length", static_cast<gint64>(length));
        reply_data(record);
    }
    // A characteristic's value is printed when BlueZ reports its "Value" as changed.
    if (g_strcmp0(found.iface, CHARACTERISTIC_IFACE) == 0) return VELMAR_BLUETOOTH_SUCCESS;

    // The same value line as a characteristic's notified value.
    g_print("  Value:\n");
    g_print("%s", notified_value_line(bytes, length).c_str());
    return VELMAR_BLUETOOTH_SUCCESS;
}

// Takes the floating "ay" `bytes`.
int write_attribute(GDBusConnection* conn, const gchar* uuid, GVariant* bytes, const gatt_device& device) {
    g_autoptr(GVariant) param = g_variant_ref_sink(g_variant_new("(@ay@a{sv})", bytes, offset_options()));

    const gatt_struct found = find_objectPath(conn, uuid, device);
    if (!is_readable_kind(found)) {
        g_print("No such characteristic or descriptor!\n");
        command_reason("No such characteristic or descriptor!");
        return VELMAR_BLUETOOTH_GATT_NO_CHARACTIC;
    }
    if (!write_value(conn, found.iface, found.object_path, param)) return VELMAR_BLUETOOTH_UNKNOW_ERR;
    return VELMAR_BLUETOOTH_SUCCESS;
}

}  // namespace

int gatt_write(GDBusConnection* conn, const gchar* uuid, const gchar* value_in) {
    // Without a value there are no bytes to send: refuse before any bus traffic.
    if (!value_in) {
        g_print("No parameter!\n");
        command_reason("No parameter!");
        return VELMAR_BLUETOOTH_PARAM_ERR;
    }
    return write_attribute(conn, uuid, gatt_value_bytes(value_in), {});
}

int gatt_write_bytes(GDBusConnection* conn, const gchar* uuid, const guint8* bytes, gsize length,
                     const gatt_device& device) {
    static const guint8 none = 0;  // an empty value still needs a valid pointer
    return write_attribute(conn, uuid,
                           g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, length ? bytes : &none, length, 1),
                           device);
}

int notify_change(GDBusConnection* conn, const gchar* uuid, const gchar* notify_state,
                  const gatt_device& device) {
    const gatt_struct found = find_objectPath(conn, uuid, device);
    if (!found.object_path || g_strcmp0(found.iface, CHARACTERISTIC_IFACE) != 0) {
        g_print("No such characteristic!\n");
        command_reason("No such characteristic!");
        return VELMAR_BLUETOOTH_GATT_NO_CHARACTIC;
    }
    if (!notify_state) {
        g_print("No parameter!\n");
        command_reason("No parameter!");
        return VELMAR_BLUETOOTH_GATT_NO_CHARACTIC;
    }
    const gchar* notify_flag = nullptr;
    if (g_strcmp0(notify_state, "on") == 0)
        notify_flag = "StartNotify";
    else if (g_strcmp0(notify_state, "off") == 0)
        notify_flag = "StopNotify";
    else {
        g_print("wrong parameter!\n");
        command_reason("wrong parameter!");
        return VELMAR_BLUETOOTH_GATT_NO_CHARACTIC;
    }

    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        bluez_call(conn, found.object_path, CHARACTERISTIC_IFACE, notify_flag, nullptr, &error);
    if (!reply) {
        g_print("failed to change Notify state: %s\n", error ? error->message : "no reply");
        command_reason("failed to change Notify state: %s", error ? error->message : "no reply");
        return VELMAR_BLUETOOTH_GATT_NO_CHARACTIC;
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}
