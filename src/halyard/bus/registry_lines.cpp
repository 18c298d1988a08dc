// The daemon's log lines of BlueZ's objects: the device line, the GATT object lines, the
// notified value, and the lines of adapter, characteristic and device changes.
#include <cstring>
#include <string>

#include "bus/bus.h"
#include "bus/registry.h"
#include "bus/registry_internal.h"
#include "bus/remote_text.h"

namespace {

// Any value that is not a boolean reads as false.
bool value_bool(GVariant* value) {
    return g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
}

const char* on_off(bool state) { return state ? "on" : "off"; }

}  // namespace

void print_device_line(GVariant* properties) {
    const vardict_view device(properties, {"Address", "Alias", "Paired", "Connected"});
    print_device_line(device);
}

void print_device_line(const vardict_view& device) {
    print_device_fields(device.string(0), device.string(1), device.boolean(2), device.boolean(3));
}

void print_device_fields(const char* address, const char* alias, bool paired, bool connected) {
    g_print("%s", device_fields_line(address, alias, paired, connected).c_str());
}

std::string device_fields_line(const char* address, const char* alias, bool paired, bool connected) {
    return "Device " + remote_text_or_unknown(address) + " " + remote_text_or_unknown(alias) +
           (paired ? " Paired: True" : " Paired: False") + (connected ? " Connected: True\n" : " Connected: False\n");
}

void registry_print_gatt_object(const gchar* interface, const gchar* path, GVariant* properties) {
    g_autofree gchar* uuid = vardict_dup_string(properties, "UUID");
    if (g_strcmp0(interface, SERVICE_IFACE) == 0)
        g_print("[NEW]%s Service\n", vardict_bool(properties, "Primary") ? "Primary" : "");
    else if (g_strcmp0(interface, CHARACTERISTIC_IFACE) == 0)
        g_print("[NEW]Characteristic\n");
    else
        g_print("[NEW]Descriptor\n");
    g_print("     %s\n", path);
    g_print("     %s\n", remote_text_or_unknown(uuid).c_str());
}


std::string notified_value_line(const guint8* bytes, gsize length) {
    std::string line;
    for (gsize i = 0; i < length; ++i) {
        char hex[6];
        g_snprintf(hex, sizeof hex, "0x%02x ", bytes[i]);
        line += hex;
    }
    // The bytes as text end at the first zero byte, as a C string would.
    // An empty value may come without any byte storage at all (a null pointer).
    const char* chars = reinterpret_cast<const char*>(bytes);
    // The device chose them: control and non-ASCII bytes print escaped, in the same field.
    const std::string text = length ? escape_remote_text(chars, strnlen(chars, length)) : std::string();
    g_autofree gchar* aligned = g_strdup_printf("%30s\n", text.c_str());
    line += aligned;
    return line;
}

void registry_adapter_changed(GDBusConnection* connection, GVariantIter* properties) {
    const gchar* key;
    GVariant* value_raw;
    while (g_variant_iter_next(properties, "{&sv}", &key, &value_raw)) {
        g_autoptr(GVariant) value = value_raw;
        if (g_strcmp0(key, "UUIDs") == 0) {
            if (!variant_has_type(value, "as", "UUIDs change")) continue;
            std::string line = "UUIDS: ";
            GVariantIter uuids;
            g_variant_iter_init(&uuids, value);
            const gchar* uuid;
            while (g_variant_iter_next(&uuids, "&s", &uuid)) {
                line += remote_text_or_unknown(uuid);
                line += ' ';
            }
            g_print("%s\n", line.c_str());
        } else if (g_strcmp0(key, "Class") == 0) {
            continue;
        } else if (g_strcmp0(key, "Powered") == 0) {
            const bool powered = value_bool(value);
            g_print("changed property: %s, %s\n", key, on_off(powered));
            if (powered) registry_reconnect_active_device(connection);
        } else {
            g_print("changed property: %s, %s\n", remote_text_or_unknown(key).c_str(),
                    on_off(value_bool(value)));
        }
    }
}

void registry_characteristic_changed(const gchar* object_path, GVariantIter* properties) {
    const gchar* key;
    GVariant* value_raw;
    while (g_variant_iter_next(properties, "{&sv}", &key, &value_raw)) {
        g_autoptr(GVariant) value = value_raw;
        if (g_strcmp0(key, "Value") == 0) {
            if (!variant_has_type(value, "ay", "characteristic Value")) continue;
            gsize length = 0;
            const auto* bytes = static_cast<const guint8*>(
                g_variant_get_fixed_array(value, &length, sizeof(guint8)));
            g_print("%s  Value:\n", object_path);
            g_print("%s", notified_value_line(bytes, length).c_str());
        } else if (g_strcmp0(key, "Notifying") == 0) {
            g_print("characteristic(%s): notifing %s\n", object_path, on_off(value_bool(value)));
        }
    }
}

void registry_device_changed(GDBusConnection* connection, GVariant* properties) {
    // Every advertising report is a change of the device: walked without format strings.
    bool connected = false;
    for_each_property(properties, [&](const gchar* key, GVariant* value) {
        if (g_strcmp0(key, "Connected") == 0) {
            connected = value_bool(value);
            g_print("%s\n", connected ? "Connected" : "Disconnected");
        }
        // Every entry from "Connected" = true on looks the active device up again.
        if (connected) registry_look_up_active_device(connection);
        return true;
    });
}
