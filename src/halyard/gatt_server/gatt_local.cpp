// The local attribute commands: "ble-service-read", "ble-service-write", "notify-send" and
// "indicate-send" on the daemon's own GATT tree. They run on the command thread; reads and writes
// go through the daemon's own exported objects, so they take the same path as a remote client's.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "api/api_reply.h"
#include "bus/bus.h"
#include "bus/bus_state.h"
#include "common/identifiers.h"
#include "common/result_codes.h"
#include "events/daemon_events.h"
#include "gatt_server/gatt_file.h"
#include "gatt_server/gatt_indications.h"
#include "gatt_server/gatt_server.h"
#include "gatt_server_internal.h"

namespace {

// The option dictionary of a local read or write. The demonstration's handlers ignore the
// offset; a whole value from a GATT file is read and written from its start.
GVariant* local_access_options() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "offset",
                          g_variant_new_uint16(gatt_file_active() ? 0 : 1));
    const gchar* adapter = m_adapter.load();
    if (adapter && g_variant_is_object_path(adapter))
        g_variant_builder_add(&options, "{sv}", "device", g_variant_new_object_path(adapter));
    return g_variant_builder_end(&options);
}

// An address that names no single attribute: the log line for it, the reason for a script
// (`what` is not found), and its result code.
int refuse_address(const gatt_address_match& match, const char* address, const char* none_line,
                   const char* what, int none_code) {
    if (match.result != gatt_address_match::outcome::ambiguous) {
        g_print("%s", none_line);
        command_reason("failed to find %s %s", what, address);
        return none_code;
    }
    g_autofree gchar* text = g_strdup_printf("%s is ambiguous: use one of %s",
                                             address, match.choices.c_str());
    g_print("%s\n", text);
    if (reply_sink* sink = reply_active()) sink->message(text);
    return command_failed(VELMAR_BLUETOOTH_PARAM_ERR, text);
}

// The lookup of a local read or write: the path (and, when asked for, the attribute's own
// UUID) is copied so that no lock is held across the call to the daemon's own object. Returns
// the result code of a refusal, or -1 when found.
int copy_path_from_address(const char* address, gchar** path, gboolean* char_flag,
                           gchar** uuid = nullptr) {
    gatt_address_match match;
    {
        std::lock_guard lock(gatt_records_mutex);
        match = gatt_resolve_address(address, false);
        if (match.result == gatt_address_match::outcome::found) {
            *path = g_strdup(match.object_path);
            *char_flag = match.char_flag;
            if (uuid) {
                if (match.char_flag) {
                    if (gatt_char_info* c = gatt_find_char_from_path(match.object_path))
                        *uuid = g_strdup(c->char_uuid);
                } else if (gatt_desc_info* d = gatt_find_desc_from_path(match.object_path)) {
                    *uuid = g_strdup(d->desc_uuid);
                }
            }
            return -1;
        }
    }
    return refuse_address(match, address, "failed to find path from uuid\n", "attribute",
                          VELMAR_BLUETOOTH_GATT_NO_SERVICE);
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
    g_autofree gchar* own_uuid = nullptr;
    gboolean char_flag = FALSE;
    if (int refused = copy_path_from_address(uuid, &path, &char_flag, &own_uuid); refused >= 0)
        return refused;
    // Addressed to the daemon itself: the main loop answers while this thread waits.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        bus_call(conn, serv_unique_name, path, char_flag ? CHARACTERISTIC_IFACE : DESCRIPTOR_IFACE,
                 "ReadValue", g_variant_new("(@a{sv})", local_access_options()), &error);
    if (!reply) {
        g_print("failed to read value: %s\n", error ? error->message : "");
        command_reason("failed to read value: %s", error ? error->message : "");
        return VELMAR_BLUETOOTH_GATT_NO_SERVICE;
    }
    if (reply_active() && variant_has_type(reply, "(ay)", "ReadValue reply")) {
        g_autoptr(GVariant) value = g_variant_get_child_value(reply, 0);
        gsize length = 0;
        const auto* bytes = static_cast<const guint8*>(g_variant_get_fixed_array(value, &length, 1));
        // The attribute's own 128-bit UUID, whatever form the caller named it in.
        const std::string short_form = bt_uuid_short(own_uuid);
        reply_record record("value");
        record.set("uuid", own_uuid ? own_uuid : uuid);
        record.set("short_uuid", short_form.empty() ? nullptr : short_form.c_str());
        record.set("path", path).set_hex("value", bytes, length);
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
    if (int refused = copy_path_from_address(uuid, &path, &char_flag); refused >= 0) return refused;
    if (!value_in) {
        g_print("parameters are needed\n");
        command_reason("parameters are needed");
        return VELMAR_BLUETOOTH_PARAM_ERR;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = bus_call(
        conn, serv_unique_name, path, char_flag ? CHARACTERISTIC_IFACE : DESCRIPTOR_IFACE,
        "WriteValue", g_variant_new("(@ay@a{sv})", owned_bytes, local_access_options()), &error);
    if (!reply) {
        g_print("failed to read value: %s\n", error ? error->message : "");
        command_reason("failed to read value: %s", error ? error->message : "");
        return VELMAR_BLUETOOTH_GATT_NO_SERVICE;
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}

// A value word of the command socket for a tree from a GATT file, read as the file reads
// values; false (with the reason printed) when it is malformed.
bool file_value_word(const char* value_in, gatt_bytes* bytes) {
    std::string reason;
    if (gatt_value_parse(value_in, bytes, &reason)) return true;
    g_print("bad value: %s\n", reason.c_str());
    if (reply_sink* sink = reply_active()) sink->message(reason.c_str());
    return false;
}

}  // namespace

int service_write(GDBusConnection* conn, const char* uuid, const char* value_in) {
    if (gatt_file_active() && value_in) {
        gatt_bytes bytes;
        if (!file_value_word(value_in, &bytes)) return VELMAR_BLUETOOTH_PARAM_ERR;
        return service_write_bytes(conn, uuid, bytes.data(), bytes.size());
    }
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

namespace {

gatt_value_listener value_listener = nullptr;

struct stored_value {
    std::string service_uuid;
    std::string char_uuid;
    std::vector<guint8> value;
};
// Values stored on this thread under the records' lock, handed on once it is released.
thread_local std::vector<stored_value> values_stored;

}  // namespace

void gatt_value_subscribe(gatt_value_listener listener) { value_listener = listener; }

void gatt_value_stored(const gatt_char_info* characteristic) {
    if (!value_listener || !characteristic) return;
    const guint8* bytes = characteristic->char_value;
    values_stored.push_back({characteristic->serv_uuid ? characteristic->serv_uuid : "", characteristic->char_uuid,
                             std::vector<guint8>(bytes, bytes + characteristic->value_length)});
}

void gatt_value_announce() {
    std::vector<stored_value> stored;
    stored.swap(values_stored);
    if (value_listener)
        for (const stored_value& entry : stored) value_listener(entry.service_uuid, entry.char_uuid, entry.value);
}

namespace {

// Stores `bytes` as a characteristic's value: `whole` (a tree from a GATT file) replaces the
// value by them; otherwise every byte of the value becomes `bytes[0]`, as the demonstration
// service's command does.
void store_value(gatt_char_info* characteristic, const guint8* bytes, gsize length) {
    if (characteristic->whole_value) {
        const gsize kept = std::min(length, GATT_FILE_VALUE_MAX);
        if (kept > 0) memcpy(characteristic->char_value, bytes, kept);
        characteristic->value_length = static_cast<gint32>(kept);
    } else {
        for (gint32 i = 0; i < characteristic->value_length; ++i)
            characteristic->char_value[i] = length ? bytes[0] : 0;
    }
}

bool has_flag(const gatt_char_info* characteristic, const char* flag) {
    return characteristic->char_flags &&
           g_strv_contains(const_cast<const gchar* const*>(characteristic->char_flags), flag);
}

// What a value sent to the subscribers is: an indication when the characteristic can only
// indicate. BlueZ itself sends each subscriber what it asked for in its configuration.
bool sent_as_indication(const gatt_char_info* characteristic) {
    return has_flag(characteristic, "indicate") && !has_flag(characteristic, "notify");
}

// notify-send and indicate-send once the value is known.
int send_value(GDBusConnection* conn, const char* char_uuid, const guint8* bytes, gsize length,
               gboolean indicate_flag) {
    bool indication = false;
    std::string service_uuid;
    g_autofree gchar* path = nullptr;
    g_autofree gchar* uuid = nullptr;
    g_autoptr(GVariant) value = nullptr;
    {
        std::unique_lock lock(gatt_records_mutex);
        const gatt_address_match match = gatt_resolve_address(char_uuid, true);
        if (match.result != gatt_address_match::outcome::found) {
            lock.unlock();
            return refuse_address(match, char_uuid, "failed to find characteristic\n", "characteristic",
                                  VELMAR_BLUETOOTH_SERVER_ERROR);
        }
        gatt_char_info* characteristic = gatt_find_char_from_path(match.object_path);
        if (!characteristic->is_notifying) {
            g_print("Connected client is not at notifying status\n");
            command_reason("Connected client is not at notifying status");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        g_print("send value: ");
        store_value(characteristic, bytes, length);
        gatt_value_stored(characteristic);
        indication = sent_as_indication(characteristic);
        service_uuid = characteristic->serv_uuid ? characteristic->serv_uuid : "";
        for (gint32 i = 0; i < characteristic->value_length; ++i)
            g_print("%d ", characteristic->char_value[i]);
        g_print("\n");
        value = g_variant_ref_sink(
            bytes_variant(characteristic->char_value, characteristic->value_length));
        path = g_strdup(characteristic->char_path);
        uuid = g_strdup(characteristic->char_uuid);
    }
    gatt_value_announce();
    g_autoptr(GError) error = nullptr;
    if (!emit_characteristic_changed(conn, path, "Value", value, &error)) {
        g_print("failed to notify-send value: %s\n", error ? error->message : "");
        command_reason("failed to notify-send value: %s", error ? error->message : "");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    events_server_sent(path, uuid, value, indicate_flag);
    if (indication) gatt_indication_sent(path, uuid, service_uuid);
    if (indicate_flag) {
        g_print("GATT server sending indication\n");
        g_print("GATT server received confirmation\n");
    } else {
        g_print("GATT server sending notification\n");
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}

}  // namespace

int notify_send(GDBusConnection* conn, const char* char_uuid, const char* value_in,
                gboolean indicate_flag) {
    if (!char_uuid || !value_in) {
        g_print("parameters are needed\n");
        command_reason("parameters are needed");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    if (gatt_file_active()) {
        gatt_bytes bytes;
        if (!file_value_word(value_in, &bytes)) return VELMAR_BLUETOOTH_PARAM_ERR;
        return send_value(conn, char_uuid, bytes.data(), bytes.size(), indicate_flag);
    }
    const guint8 byte = notify_value_byte(value_in);
    return send_value(conn, char_uuid, &byte, 1, indicate_flag);
}

int notify_send_bytes(GDBusConnection* conn, const char* char_uuid, const guint8* bytes,
                      gsize length, gboolean indicate_flag) {
    if (!char_uuid) {
        g_print("parameters are needed\n");
        command_reason("parameters are needed");
        return VELMAR_BLUETOOTH_SERVER_ERROR;
    }
    return send_value(conn, char_uuid, bytes, length, indicate_flag);
}

int value_set(GDBusConnection* conn, const char* char_address, const guint8* bytes, gsize length) {
    g_autofree gchar* path = nullptr;
    g_autofree gchar* uuid = nullptr;
    g_autoptr(GVariant) value = nullptr;
    bool subscribed = false;
    bool indication = false;
    std::string service_uuid;
    {
        std::unique_lock lock(gatt_records_mutex);
        const gatt_address_match match = gatt_resolve_address(char_address, true);
        if (match.result != gatt_address_match::outcome::found) {
            lock.unlock();
            return refuse_address(match, char_address, "failed to find characteristic\n", "characteristic",
                                  VELMAR_BLUETOOTH_SERVER_ERROR);
        }
        gatt_char_info* characteristic = gatt_find_char_from_path(match.object_path);
        store_value(characteristic, bytes, length);
        gatt_value_stored(characteristic);
        subscribed = characteristic->is_notifying;
        indication = sent_as_indication(characteristic);
        service_uuid = characteristic->serv_uuid ? characteristic->serv_uuid : "";
        value = g_variant_ref_sink(
            bytes_variant(characteristic->char_value, characteristic->value_length));
        path = g_strdup(characteristic->char_path);
        uuid = g_strdup(characteristic->char_uuid);
    }
    gatt_value_announce();
    gsize stored = 0;
    const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(value, &stored, 1));
    const char* sent = subscribed ? (indication ? "indication" : "notification") : nullptr;
    if (subscribed) {
        g_autoptr(GError) error = nullptr;
        if (!emit_characteristic_changed(conn, path, "Value", value, &error)) {
            g_print("value-set: %s: %zu bytes stored, not sent: %s\n", uuid, stored,
                    error ? error->message : "");
            command_reason("value-set: %s: %zu bytes stored, not sent: %s", uuid, stored,
                    error ? error->message : "");
            return VELMAR_BLUETOOTH_SERVER_ERROR;
        }
        events_server_sent(path, uuid, value, indication);
        if (indication) gatt_indication_sent(path, uuid, service_uuid);
        g_print("value-set: %s: %zu bytes stored, %s sent\n", uuid, stored, sent);
    } else {
        g_print("value-set: %s: %zu bytes stored, no subscriber\n", uuid, stored);
    }
    if (reply_active()) {
        const std::string short_form = bt_uuid_short(uuid);
        reply_record record("value");
        record.set("uuid", uuid);
        record.set("short_uuid", short_form.empty() ? nullptr : short_form.c_str());
        record.set("path", path).set_hex("value", data, stored);
        record.set("length", static_cast<gint64>(stored)).set("sent", sent);
        reply_data(record);
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}
