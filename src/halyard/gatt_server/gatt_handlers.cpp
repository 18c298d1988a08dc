// The handlers of the exported GATT objects: what a remote client's reads, writes and
// subscriptions (through BlueZ) and the daemon's own local calls do to the records. They run in
// the main loop.
#include <mutex>

#include "bus/bus.h"
#include "core/halyard.h"
#include "events/daemon_events.h"
#include "gatt_client/gatt.h"
#include "gatt_server_internal.h"

namespace {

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

}  // namespace

void gatt_service_method_call(GDBusConnection*, const gchar* sender, const gchar* object_path,
                              const gchar* interface_name, const gchar* method_name, GVariant*,
                              GDBusMethodInvocation* invocation, gpointer) {
    if (gatt_refuse_foreign_sender(sender, object_path, invocation)) return;
    gatt_answer_unserved(invocation, interface_name, method_name);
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
