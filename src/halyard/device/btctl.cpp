/*
 * Carries out the adapter and device commands by calls to BlueZ that wait for the reply, and turns
 * each outcome into log lines and a result code. Adapter commands take their path from
 * known_adapter and fail cleanly while it is unknown. Device commands go through on_found_device,
 * which looks the address up and then runs the one call that the command passes in as a lambda.
 * The adapter path and the device list are shared with the rest of the daemon. The time of the
 * last power-off request is kept here as an atomic and is set before the call it belongs to.
 */
#include "device/btctl.h"

#include <atomic>

#include "api/api_reply.h"
#include "bus/adapter_scope.h"
#include "bus/bus.h"
#include "bus/bus_state.h"
#include "common/result_codes.h"
#include "device/bonding.h"
#include "keeper/keeper.h"

namespace {


// The adapter is found after the listener starts, so a command may arrive before it is known.
// The error then takes the place of BlueZ's, inside the command's usual failure line.
const gchar* known_adapter(GError** error) {
    // Loaded once, so the pointer that is tested is also the one returned, even if m_adapter
    // changes in between.
    const gchar* adapter = m_adapter.load();
    if (!adapter)
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "adapter not known yet");
    return adapter;
}

bool set_property(GDBusConnection* conn, const gchar* property, GVariant* value) {
    g_autoptr(GError) error = nullptr;
    // Takes over the floating reference at once, so the value is freed even when no adapter is
    // known and no message is built. The "v" in the message takes a reference of its own.
    g_autoptr(GVariant) owned_value = g_variant_ref_sink(value);
    const gchar* adapter = known_adapter(&error);
    g_autoptr(GVariant) reply = nullptr;
    // Without an adapter, reply stays null and the error is already set, so both kinds of failure
    // end in the same branch below.
    if (adapter)
        reply = bluez_call(conn, adapter, PROPERTIES_IFACE, "Set",
                           g_variant_new("(ssv)", ADAPTER_IFACE, property, owned_value), &error);
    if (!reply) {
        g_print("failed to set %s on/off: %s\n", property, error ? error->message : "no reply");
        return false;
    }
    return true;
}

bool has_word(const gchar* value) { return value && value[0] != '\0'; }

// The "on"/"off" word, compared exactly; null for any other word.
const gboolean* switch_state(const gchar* value) {
    // Static, so the returned pointers stay good after the call. The pointer has three outcomes:
    // null says the word is unknown, otherwise *state is the value. "off" gives a pointer that is
    // not null, to FALSE, so callers must test the pointer before they read through it.
    static const gboolean on = TRUE, off = FALSE;
    if (g_strcmp0(value, "on") == 0) return &on;
    if (g_strcmp0(value, "off") == 0) return &off;
    return nullptr;
}

// The steps shared by power, discoverable and pairable; `name_first` says whether the name
// line comes before the argument check.
int switch_adapter_property(GDBusConnection* conn, const char* function_name, bool name_first,
                            const gchar* property, const gchar* value) {
    // Only btctl_pairable passes true, so its name line comes even when the word is missing. For
    // power and discoverable, "parameter is needed" then stands alone. An unknown word prints the
    // name line in both cases.
    if (name_first) g_print("%s\n", function_name);
    if (!has_word(value)) {
        g_print("parameter is needed\n");
        command_reason("parameter is needed");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    if (!name_first) g_print("%s\n", function_name);
    const gboolean* state = switch_state(value);
    if (!state) {
        g_print("wrong instruction!\n");
        command_reason("wrong instruction!");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    return set_property(conn, property, g_variant_new_boolean(*state)) ? VELMAR_BLUETOOTH_SUCCESS
                                                                       : VELMAR_BLUETOOTH_UNKNOW_ERR;
}

}  // namespace

namespace {

// When a command last asked for the adapter off (g_get_monotonic_time; 0: never).
std::atomic<gint64> power_off_asked_us{0};

}  // namespace

// Only the exact word "off" sets the time. A later "on" does not clear it, nor does a failed call,
// so it says when off was asked for, not that the adapter went off.
int btctl_power(GDBusConnection* conn, const gchar* value) {
    // Before the call: BlueZ's signal of the change may come while it is under way.
    if (g_strcmp0(value, "off") == 0) power_off_asked_us = g_get_monotonic_time();
    return switch_adapter_property(conn, "btctl_power", false, "Powered", value);
}

// In microseconds of the monotonic clock, so compare it with g_get_monotonic_time and not with
// wall-clock time: two seconds are 2000000. Check for 0 first, which means no request yet.
gint64 btctl_power_off_asked_us() { return power_off_asked_us.load(); }

int btctl_discoverable(GDBusConnection* conn, const gchar* value) {
    return switch_adapter_property(conn, "btctl_discoverable", false, "Discoverable", value);
}

int btctl_pairable(GDBusConnection* conn, const gchar* value) {
    return switch_adapter_property(conn, "btctl_pairable", true, "Pairable", value);
}

// Has its own steps because discovery is started and stopped by methods of the adapter: BlueZ's
// Discovering property is read-only, so switch_adapter_property cannot serve here. BlueZ keeps a
// discovery session for each client, so "off" ends the one of this connection, and the adapter may
// go on scanning for others.
int btctl_scan(GDBusConnection* conn, const gchar* value) {
    g_print("btctl_scan\n");
    if (!has_word(value)) {
        g_print("parameter is needed\n");
        command_reason("parameter is needed");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    const gboolean* state = switch_state(value);
    if (!state) {
        g_print("wrong instruction!\n");
        command_reason("wrong instruction!");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    g_autoptr(GError) error = nullptr;
    const gchar* adapter = known_adapter(&error);
    g_autoptr(GVariant) reply = nullptr;
    if (adapter)
        reply = bluez_call(conn, adapter, ADAPTER_IFACE, *state ? "StartDiscovery" : "StopDiscovery",
                           nullptr, &error);
    if (!reply) {
        g_print("failed to discovery: %s\n", error ? error->message : "no reply");
        command_reason("failed to discovery: %s", error ? error->message : "no reply");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}

namespace {

// The steps shared by the device commands: check the address, find the device, print the
// name line, then make the one call that `call` performs. Returns the result code.
template <typename Call>
int on_found_device(GDBusConnection* conn, const char* function_name, const gchar* value,
                    const char* success_format, const char* failure_format, Call call) {
    // Stops a null or empty address before the lookup, so find_device gets a string with at least
    // one character.
    if (!has_word(value)) {
        g_print("illegal device address\n");
        command_reason("illegal device address");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    // Kept in a local until the call is over, since the lambda works with the path that it holds.
    const path_ref device = find_device(conn, m_devlist, value);
    if (!device) {
        g_print("failed to find device\n");
        command_reason("failed to find device");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    // Comes only after the lookup, so an unknown address leaves just the failure line in the log.
    g_print("%s\n", function_name);
    g_autoptr(GError) error = nullptr;
    // `call` must return a reply that we then own, or null, preferably with the error set; without
    // an error the text is "no reply".
    g_autoptr(GVariant) reply = call(device, &error);
    if (!reply) {
        // Both formats are variables, so the compiler cannot check them against their arguments.
        // Each must hold exactly one %s: the error text here, the address as the user gave it in
        // the success line.
        g_print(failure_format, error ? error->message : "no reply");
        command_reason(failure_format, error ? error->message : "no reply");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    g_print(success_format, value);
    return VELMAR_BLUETOOTH_SUCCESS;
}

}  // namespace

int btctl_pair(GDBusConnection* conn, const gchar* value, const gchar* code) {
    return on_found_device(conn, "btctl_pair", value, "%s has been paired\n", "failed to pair: %s\n",
                           [conn, value, code](const gchar* device, GError** error) {
                               // The lambda runs before on_found_device returns, so the borrowed
                               // strings it captured are still there. The address goes along with
                               // the path because bond_pair_device names it in its hint.
                               return bond_pair_device(conn, device, value, code, error);
                           });
}

int btctl_remove(GDBusConnection* conn, const gchar* value) {
    // RemoveDevice is a method of the adapter that takes the device's path, so this command needs
    // both. The return type is written out because the lambda returns nullptr in one place and a
    // GVariant* in another, from which it could not be deduced.
    return on_found_device(conn, "btctl_remove", value, "%s has been removed\n",
                           "failed to remove device: %s\n",
                           [conn](const gchar* device, GError** error) -> GVariant* {
                               const gchar* adapter = known_adapter(error);
                               // known_adapter has set the error by now, so on_found_device
                               // reports "adapter not known yet" in the usual failure line.
                               if (!adapter) return nullptr;
                               return bluez_call(conn, adapter, ADAPTER_IFACE, "RemoveDevice",
                                                 g_variant_new("(o)", device), error);
                           });
}

// `connect_change` is the name of the method to call and goes to BlueZ as it is. It must be a
// method of the device interface that takes no arguments, such as "Connect".
int btctl_connect(GDBusConnection* conn, const gchar* value, const gchar* connect_change) {
    return on_found_device(conn, "btctl_connect", value, "%s has been connected\n",
                           "failed to connect: %s\n",
                           [conn, connect_change](const gchar* device, GError** error) {
                               return bluez_call(conn, device, DEVICE_IFACE, connect_change, nullptr,
                                                 error);
                           });
}

// Trust and untrust are the same write with another value, and the flag also picks the name line
// and both formats. The write is made here because set_property above writes only to the adapter.
int btctl_trust(GDBusConnection* conn, const gchar* value, bool trusted) {
    return on_found_device(conn, trusted ? "btctl_trust" : "btctl_untrust", value,
                           trusted ? "%s has been trusted\n" : "%s has been untrusted\n",
                           trusted ? "failed to trust: %s\n" : "failed to untrust: %s\n",
                           [conn, trusted](const gchar* device, GError** error) {
                               return bluez_call(conn, device, PROPERTIES_IFACE, "Set",
                                                 g_variant_new("(ssv)", DEVICE_IFACE, "Trusted",
                                                               g_variant_new_boolean(trusted)),
                                                 error);
                           });
}

namespace {

// Adds the string property `key` of an a{sv} as `name` (null when absent).
void set_string(reply_record& record, const char* name, GVariant* properties, const char* key) {
    g_autofree gchar* text = vardict_dup_string(properties, key);
    record.set(name, text);
}

void set_strv(reply_record& record, const char* name, GVariant* properties, const char* key) {
    // "^a&s" allocates only the array, while the strings still belong to `properties`. So the
    // array alone is freed, and `properties` must stay alive until the record has been given the
    // list.
    g_autofree const gchar** texts = nullptr;
    // g_variant_lookup needs a dictionary, so anything else is kept from it. Then, as with a
    // missing key, `texts` stays null.
    if (properties && g_variant_is_of_type(properties, G_VARIANT_TYPE_VARDICT))
        g_variant_lookup(properties, key, "^a&s", &texts);
    record.set_strv(name, texts);
}

}  // namespace

int btctl_show(GDBusConnection* conn) {
    g_autoptr(GError) error = nullptr;
    const gchar* adapter = known_adapter(&error);
    g_autoptr(GVariant) reply = nullptr;
    if (adapter)
        reply = bluez_call(conn, adapter, PROPERTIES_IFACE, "GetAll", g_variant_new("(s)", ADAPTER_IFACE), &error);
    if (!reply || !variant_has_type(reply, "(a{sv})", "GetAll reply")) {
        g_print("failed to show the adapter: %s\n", error ? error->message : "no reply");
        command_reason("failed to show the adapter: %s", error ? error->message : "no reply");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    // The adapter has been asked by now even when nobody collects a reply, so the result code
    // still tells whether it answered.
    if (!reply_active()) return VELMAR_BLUETOOTH_SUCCESS;
    // The reply is a tuple with one member, and child 0 is the a{sv} inside it.
    g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
    btctl_reply_adapter(properties, adapter);
    return VELMAR_BLUETOOTH_SUCCESS;
}

// The path comes as an argument of its own because the adapter's properties do not contain it.
void btctl_reply_adapter(GVariant* properties, const gchar* path) {
    reply_record record("adapter");
    set_string(record, "address", properties, "Address");
    set_string(record, "address_type", properties, "AddressType");
    set_string(record, "name", properties, "Name");
    set_string(record, "alias", properties, "Alias");
    record.set("powered", vardict_bool(properties, "Powered"))
        .set("discoverable", vardict_bool(properties, "Discoverable"))
        .set("pairable", vardict_bool(properties, "Pairable"))
        .set("discovering", vardict_bool(properties, "Discovering"));
    set_strv(record, "uuids", properties, "UUIDs");
    // `kept` owns the strings and kept_texts only points into them, so `kept` must stay unchanged
    // until set_strv has run.
    const std::vector<std::string> kept = keeper_addresses();
    std::vector<const char*> kept_texts;
    for (const std::string& address : kept) kept_texts.push_back(address.c_str());
    // The list ends with a null: two addresses make three entries. With no address the list is
    // just the null, which is an empty list and not a missing one.
    kept_texts.push_back(nullptr);
    record.set_strv("kept", kept_texts.data());
    record.set("path", path);
    reply_data(record);
}

int btctl_devices(GDBusConnection* conn) {
    // Goes over a snapshot, so devices that come or go while the calls wait do not disturb the
    // loop.
    for (const gchar* path : m_devlist.snapshot()) {
        if (!adapter_drives(path)) continue;  // another adapter's: left alone
        g_autoptr(GVariant) reply = bluez_call(conn, path, PROPERTIES_IFACE, "GetAll",
                                               g_variant_new("(s)", DEVICE_IFACE), nullptr);
        // The first device that does not answer ends the listing. If the second of three fails,
        // the first one's line is already printed, the third is not asked, and the command returns
        // the error code.
        if (!reply || !variant_has_type(reply, "(a{sv})", "GetAll reply")) {
            g_print("wrong device information\n");
            command_reason("wrong device information");
            return VELMAR_BLUETOOTH_UNKNOW_ERR;
        }
        g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
        // The scripting protocol's listing answers from the daemon's copy (api_devices).
        print_device_line(properties);
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}
