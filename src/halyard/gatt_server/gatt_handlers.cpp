// The handlers of the exported GATT objects: what a remote client's reads, writes and
// subscriptions (through BlueZ) and the daemon's own local calls do to the records. They run in
// the main loop.
#include <cstring>
#include <mutex>
#include <string>

#include "bus/bus.h"
#include "bus/bus_error.h"
#include "bus/bus_state.h"
#include "events/daemon_events.h"
#include "gatt_server/att_errors.h"
#include "gatt_server/gatt_asks.h"
#include "gatt_server/gatt_indications.h"
#include "gatt_server/gatt_file.h"
#include "gatt_server/gatt_server.h"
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
// The "value: " line of `length` bytes, each as "0x%02x ", printed in one piece: a value of
// hundreds of bytes would otherwise cost a formatted print per byte on every read.
void print_value_line(const guint8* value, gsize length) {
    static const char digits[] = "0123456789abcdef";
    std::string line = "value: ";
    line.reserve(line.size() + length * 5 + 1);
    for (gsize i = 0; i < length; ++i) {
        const char byte[] = {'0', 'x', digits[value[i] >> 4], digits[value[i] & 0xf], ' '};
        line.append(byte, sizeof byte);
    }
    line += '\n';
    g_print("%s", line.c_str());
}

GVariant* read_value_answer(const guint8* value, gint32 length) {
    print_value_line(value, length > 0 ? static_cast<gsize>(length) : 0);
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

// BlueZ's errors for an access outside a value (what a remote client sees as the ATT errors
// Invalid Offset and Invalid Attribute Value Length).
const char* const INVALID_OFFSET = bus_error_name(bus_error::invalid_offset);
const char* const INVALID_LENGTH = bus_error_name(bus_error::invalid_value_length);

// The options of a call, whose parameters start with them at `index`; null when malformed.
GVariant* call_options(GVariant* parameters, const char* type, gsize index) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(type))) return nullptr;
    return g_variant_get_child_value(parameters, index);
}

guint16 offset_option(GVariant* options) {
    g_autoptr(GVariant) offset =
        options ? g_variant_lookup_value(options, "offset", G_VARIANT_TYPE_UINT16) : nullptr;
    return offset ? g_variant_get_uint16(offset) : 0;
}

// A read. A whole value is read from the "offset" option on (a long read goes on in steps of
// what fits one ATT response); the single byte of the demonstration ignores it. Null, with
// the error in `refused`, for an offset past the end.
GVariant* read_answer(GVariant* parameters, const guint8* value, gint32 length, bool whole,
                      const char** refused) {
    g_autoptr(GVariant) options = whole ? call_options(parameters, "(a{sv})", 0) : nullptr;
    const guint16 offset = offset_option(options);
    if (offset > length) {
        *refused = INVALID_OFFSET;
        return nullptr;
    }
    if (offset > 0) g_print("offset: %u\n", offset);
    return read_value_answer(value + offset, length - offset);
}

// A write of a whole value: at offset N the first N bytes stay and the written bytes replace
// the rest, so a long write in parts leaves the whole value. An offset past the end, or a
// value past GATT_FILE_VALUE_MAX, is refused and nothing changes. Returns the error, or null;
// `stored` tells whether the value changed (BlueZ's question before a prepared write changes
// nothing).
// An attribute that only takes writes over an encrypted link holds what the file's author
// treats as a secret (a Wi-Fi passphrase, a key): its written bytes stay out of the log.
bool written_in_secret(const gchar* const* flags) {
    for (const char* flag : {"encrypt-write", "encrypt-authenticated-write", "secure-write"})
        if (flags && g_strv_contains(flags, flag)) return true;
    return false;
}

const char* store_whole_value(GVariant* parameters, guint8* value, gint32* length, bool* stored,
                              bool secret) {
    *stored = false;
    g_autoptr(GVariant) bytes = g_variant_get_child_value(parameters, 0);
    g_autoptr(GVariant) options = g_variant_get_child_value(parameters, 1);
    print_write_origin(options);
    const guint16 offset = offset_option(options);
    gsize count = 0;
    const auto* incoming = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &count, 1));
    if (offset > *length) return INVALID_OFFSET;
    if (offset + count > GATT_FILE_VALUE_MAX) return INVALID_LENGTH;
    // BlueZ asks first whether a prepared write to an "authorize" attribute may go ahead; the
    // bytes come again with the execution.
    g_autoptr(GVariant) prepare =
        g_variant_lookup_value(options, "prepare-authorize", G_VARIANT_TYPE_BOOLEAN);
    if (prepare && g_variant_get_boolean(prepare)) return nullptr;
    if (count > 0) memcpy(value + offset, incoming, count);
    *length = static_cast<gint32>(offset + count);
    if (offset > 0) g_print("offset: %u\n", offset);
    if (secret)
        g_print("value: %zu bytes, not shown (an encrypted write)\n", count);
    else
        print_value_line(incoming, count);
    *stored = true;
    return nullptr;
}

const char* refusal_text(const char* refused) {
    return refused == INVALID_OFFSET ? "Invalid offset" : "Invalid value length";
}

// The write's value stored in the record, then its event: "server-write" only for a write that
// changed the value, "server-write-refused" with the error answered for one that was refused.
const char* store_write(const gchar* sender, const gchar* path, const gchar* uuid,
                        GVariant* parameters, guint8* value, gint32* length, bool whole,
                        const gchar* const* flags,
                        const char* byte_format, const gchar* service_uuid,
                        const gchar* characteristic_uuid) {
    const char* refused = nullptr;
    bool stored = true;
    if (whole)
        refused = store_whole_value(parameters, value, length, &stored, written_in_secret(flags));
    else
        store_written_value(parameters, value, *length, byte_format);
    if (refused) {
        g_autoptr(GVariant) options = g_variant_get_child_value(parameters, 1);
        const int att = att_code_of_dbus_error(refused, nullptr, true);
        const std::string reason = std::string(refusal_text(refused)) +
            (refused == INVALID_OFFSET ? ": offset " + std::to_string(offset_option(options)) +
                                             " is past the value's " + std::to_string(*length) + " bytes"
                                       : ": the value would pass " + std::to_string(GATT_FILE_VALUE_MAX) +
                                             " bytes");
        events_server_write_refused(sender, path, uuid, parameters, {refused, reason.c_str(), att},
                                    service_uuid, characteristic_uuid);
    } else if (stored) {
        events_server_write(sender, path, uuid, parameters, service_uuid, characteristic_uuid);
    }
    return refused;
}

void answer_read(GDBusMethodInvocation* invocation, GVariant* answer, const char* refused) {
    if (answer)
        g_dbus_method_invocation_return_value(invocation, answer);
    else
        g_dbus_method_invocation_return_dbus_error(invocation, refused, "Invalid offset");
}

void answer_write(GDBusMethodInvocation* invocation, const char* refused) {
    if (!refused)
        g_dbus_method_invocation_return_value(invocation, nullptr);
    else
        g_dbus_method_invocation_return_dbus_error(invocation, refused, refusal_text(refused));
}

// No record for the called path: an empty answer, except that a read gets an error, since an
// empty reply would not match its declared (ay) result.
void answer_missing_record(GDBusMethodInvocation* invocation, bool is_read, const char* what) {
    if (is_read)
        g_dbus_method_invocation_return_dbus_error(invocation, bus_error_name(bus_error::failed), what);
    else
        g_dbus_method_invocation_return_value(invocation, nullptr);
}

// A read's or write's "device" and "mtu" options: the central using the daemon's attributes.
void note_central(const gchar* sender, GVariant* parameters, bool reads) {
    const char* type = reads ? "(a{sv})" : "(aya{sv})";
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(type))) return;
    g_autoptr(GVariant) options = g_variant_get_child_value(parameters, reads ? 0 : 1);
    events_server_access(sender, options);
}

// A remote client's access to an attribute whose file entry asks: what the held request needs,
// copied while the records are locked. False when the access is answered from the record (the
// daemon's own calls always are).
bool held_access_for(const gchar* sender, const gchar* path, bool read, const gatt_file_ask* ask,
                     bool characteristic, const gchar* uuid, const gchar* service_uuid,
                     const gchar* characteristic_uuid, gatt_held_access* access) {
    if (!ask || !(read ? ask->read : ask->write) || g_strcmp0(sender, serv_unique_name) == 0)
        return false;
    access->read = read;
    access->characteristic = characteristic;
    access->path = path;
    access->uuid = uuid;
    access->service_uuid = service_uuid ? service_uuid : "";
    access->characteristic_uuid = characteristic_uuid ? characteristic_uuid : "";
    access->timeout_ms = ask->timeout_ms;
    access->fallback = ask->fallback;
    return true;
}

}  // namespace

void gatt_answer_from_record(GDBusMethodInvocation* invocation, const gatt_held_access& access) {
    GVariant* parameters = g_dbus_method_invocation_get_parameters(invocation);
    const gchar* sender = g_dbus_method_invocation_get_sender(invocation);
    const gchar* path = access.path.c_str();
    std::unique_lock lock(gatt_records_mutex);
    guint8* value = nullptr;
    gint32* length = nullptr;
    bool whole = false;
    const gchar* const* flags = nullptr;
    const gchar* uuid = nullptr;
    const gchar* service_uuid = nullptr;
    const gchar* characteristic_uuid = nullptr;
    if (access.characteristic) {
        if (gatt_char_info* c = gatt_find_char_from_path(path)) {
            value = c->char_value, length = &c->value_length, whole = c->whole_value;
            flags = c->char_flags, uuid = c->char_uuid, service_uuid = c->serv_uuid;
        }
    } else if (gatt_desc_info* d = gatt_find_desc_from_path(path)) {
        value = d->desc_value, length = &d->value_length, whole = d->whole_value;
        flags = d->desc_flags, uuid = d->desc_uuid, service_uuid = d->serv_uuid;
        characteristic_uuid = d->char_uuid;
    }
    if (!value) {
        // The tree went (gatt-service-unregister) while the request was held.
        lock.unlock();
        g_print("failed to find the attribute of a held request: %s\n", path);
        answer_missing_record(invocation, access.read, "No such attribute");
        return;
    }
    if (access.read) {
        events_server_read(sender, path, uuid, parameters, service_uuid, characteristic_uuid);
        const char* refused = nullptr;
        GVariant* answer = read_answer(parameters, value, *length, whole, &refused);
        lock.unlock();
        answer_read(invocation, answer, refused);
        return;
    }
    const char* refused = store_write(sender, path, uuid, parameters, value, length, whole, flags,
                                      access.characteristic ? "0x%02x\n" : "0x%02x ",
                                      service_uuid, characteristic_uuid);
    if (!refused && access.characteristic) gatt_value_stored(gatt_find_char_from_path(path));
    lock.unlock();
    gatt_value_announce();
    answer_write(invocation, refused);
}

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
    g_dbus_method_invocation_return_dbus_error(invocation, bus_error_name(bus_error::access_denied),
                                               "Only the Bluetooth daemon may use this object");
    return true;
}

void gatt_answer_unserved(GDBusMethodInvocation* invocation, const gchar* interface_name,
                     const gchar* method_name) {
    if (g_strcmp0(interface_name, PROPERTIES_IFACE) == 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, bus_error_name(bus_error::bus_not_supported),
            "Properties are published through the object manager at /");
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, bus_error_name(bus_error::unknown_method),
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
    const bool reads = g_strcmp0(method_name, "ReadValue") == 0;
    if (is_characteristic_call && (reads || g_strcmp0(method_name, "WriteValue") == 0))
        note_central(sender, parameters, reads);
    gatt_held_access held;
    if (is_characteristic_call && (reads || g_strcmp0(method_name, "WriteValue") == 0) &&
        held_access_for(sender, object_path, reads, characteristic->ask, true,
                        characteristic->char_uuid, characteristic->serv_uuid, nullptr, &held) &&
        variant_has_type(parameters, reads ? "(a{sv})" : "(aya{sv})", method_name)) {
        g_print(reads ? "charateristic(%s): read value\n" : "charateristic(%s): write value\n",
                characteristic->char_uuid);
        lock.unlock();
        gatt_ask_hold(invocation, std::move(held));
        return;
    }
    if (is_characteristic_call && g_strcmp0(method_name, "ReadValue") == 0) {
        g_print("charateristic(%s): read value\n", characteristic->char_uuid);
        events_server_read(sender, object_path, characteristic->char_uuid, parameters,
                           characteristic->serv_uuid);
        const char* refused = nullptr;
        GVariant* answer = read_answer(parameters, characteristic->char_value,
                                       characteristic->value_length,
                                       characteristic->whole_value, &refused);
        lock.unlock();
        answer_read(invocation, answer, refused);
    } else if (is_characteristic_call && g_strcmp0(method_name, "WriteValue") == 0) {
        g_print("charateristic(%s): write value\n", characteristic->char_uuid);
        const char* refused = nullptr;
        if (variant_has_type(parameters, "(aya{sv})", "WriteValue"))
            refused = store_write(sender, object_path, characteristic->char_uuid, parameters,
                                  characteristic->char_value, &characteristic->value_length,
                                  characteristic->whole_value, characteristic->char_flags,
                                  "0x%02x\n",
                                  characteristic->serv_uuid, nullptr);
        if (!refused) gatt_value_stored(characteristic);
        lock.unlock();
        gatt_value_announce();
        answer_write(invocation, refused);
    } else if (notify_change) {
        const bool start = g_strcmp0(method_name, "StartNotify") == 0;
        g_print(start ? "charateristic(%s): start notify\n" : "charateristic(%s): stop notify\n",
                characteristic->char_uuid);
        characteristic->is_notifying = start;
        events_server_subscription(object_path, characteristic->char_uuid, start,
                                   characteristic->serv_uuid);
        lock.unlock();
        g_autoptr(GError) error = nullptr;
        if (!emit_characteristic_changed(conn, object_path, "Notifying",
                                         g_variant_new_boolean(start), &error))
            g_print("failed to notify-send value: %s\n", error ? error->message : "");
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (is_characteristic_call && g_strcmp0(method_name, "Confirm") == 0) {
        // BlueZ passes on the peer's confirmation of an indication.
        const std::string uuid = characteristic->char_uuid;
        const std::string service_uuid = characteristic->serv_uuid ? characteristic->serv_uuid : "";
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, nullptr);
        gatt_indication_confirmed(object_path, uuid, service_uuid);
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
    const bool reads = g_strcmp0(method_name, "ReadValue") == 0;
    if (is_descriptor_call && (reads || g_strcmp0(method_name, "WriteValue") == 0))
        note_central(sender, parameters, reads);
    gatt_held_access held;
    if (is_descriptor_call && (reads || g_strcmp0(method_name, "WriteValue") == 0) &&
        held_access_for(sender, object_path, reads, descriptor->ask, false, descriptor->desc_uuid,
                        descriptor->serv_uuid, descriptor->char_uuid, &held) &&
        variant_has_type(parameters, reads ? "(a{sv})" : "(aya{sv})", method_name)) {
        g_print(reads ? "descriptor(%s): read value\n" : "descriptor(%s): write value\n",
                descriptor->desc_uuid);
        lock.unlock();
        gatt_ask_hold(invocation, std::move(held));
        return;
    }
    if (is_descriptor_call && g_strcmp0(method_name, "ReadValue") == 0) {
        g_print("descriptor(%s): read value\n", descriptor->desc_uuid);
        events_server_read(sender, object_path, descriptor->desc_uuid, parameters,
                           descriptor->serv_uuid, descriptor->char_uuid);
        const char* refused = nullptr;
        GVariant* answer = read_answer(parameters, descriptor->desc_value,
                                       descriptor->value_length, descriptor->whole_value,
                                       &refused);
        lock.unlock();
        answer_read(invocation, answer, refused);
    } else if (is_descriptor_call && g_strcmp0(method_name, "WriteValue") == 0) {
        const char* refused = nullptr;
        if (variant_has_type(parameters, "(aya{sv})", "WriteValue")) {
            g_print("descriptor(%s): write value\n", descriptor->desc_uuid);
            refused = store_write(sender, object_path, descriptor->desc_uuid, parameters,
                                  descriptor->desc_value, &descriptor->value_length,
                                  descriptor->whole_value, descriptor->desc_flags, "0x%02x ",
                                  descriptor->serv_uuid,
                                  descriptor->char_uuid);
        }
        lock.unlock();
        answer_write(invocation, refused);
    } else {
        lock.unlock();
        gatt_answer_unserved(invocation, interface_name, method_name);
    }
}
