// The local attribute commands: "ble-service-read", "ble-service-write", "notify-send" and
// "indicate-send" on the daemon's own GATT tree. They run on the command thread; reads and writes
// go through the daemon's own exported objects, so they take the same path as a remote client's.
#include <cstring>
#include <mutex>

#include "api/api_reply.h"
#include "bus/bus.h"
#include "core/halyard.h"
#include "events/daemon_events.h"
#include "gatt_client/gatt.h"
#include "gatt_server_internal.h"

namespace {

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
