/*
 * Pairs a device through BlueZ's Pair call, with the state around the call set up before it and
 * put back after. bond_pair_device notes whether the device was paired already, then opens a scope
 * in which one guard makes the adapter pairable and another gives the agent the device and the
 * code. Trust is set only once both guards are gone. A failed pairing of a device that was paired
 * before may add a hint to the command's reply.
 */
#include "device/bonding.h"

#include <string>

#include "agent/agent.h"
#include "api/api_reply.h"
#include "bus/bus.h"
#include "bus/bus_error.h"
#include "bus/bus_state.h"

namespace {


// On false `value` is left as it was, so the caller sets beforehand what an unreadable property
// should count as.
bool get_bool(GDBusConnection* conn, const gchar* path, const char* interface, const char* property,
              bool* value) {
    g_autoptr(GVariant) reply = bluez_call(conn, path, PROPERTIES_IFACE, "Get",
                                           g_variant_new("(ss)", interface, property), nullptr);
    if (!reply || !variant_has_type(reply, "(v)", "Get reply")) return false;
    *value = reply_bool(reply);
    return true;
}

bool set_bool(GDBusConnection* conn, const gchar* path, const char* interface, const char* property,
              bool value, GError** error) {
    g_autoptr(GVariant) reply = bluez_call(conn, path, PROPERTIES_IFACE, "Set",
                                           g_variant_new("(ssv)", interface, property, g_variant_new_boolean(value)),
                                           error);
    return reply != nullptr;
}

// The adapter pairable for one pairing: a pairing while it is not leaves no bond (the kernel
// answers "No Bonding" and neither side keeps a key). Switched back on the way out.
class pairable_for_pairing {
public:
    // The adapter path is read once, so both switches go to the same adapter even if m_adapter
    // changes meanwhile. An unknown adapter, an unreadable property or one that is on already
    // leaves forced_ false, and the destructor then changes nothing.
    explicit pairable_for_pairing(GDBusConnection* conn) : conn_(conn), adapter_(m_adapter.load()) {
        bool pairable = true;
        if (!adapter_ || !get_bool(conn_, adapter_, ADAPTER_IFACE, "Pairable", &pairable) || pairable) return;
        g_autoptr(GError) error = nullptr;
        // Quiet when it works: the command's log lines stay those of a plain Pair.
        if (set_bool(conn_, adapter_, ADAPTER_IFACE, "Pairable", true, &error)) {
            forced_ = true;
        } else {
            g_print("failed to set Pairable on/off: %s\n", error ? error->message : "no reply");
        }
    }
    ~pairable_for_pairing() {
        if (!forced_) return;
        g_autoptr(GError) error = nullptr;
        if (!set_bool(conn_, adapter_, ADAPTER_IFACE, "Pairable", false, &error))
            g_print("failed to set Pairable on/off: %s\n", error ? error->message : "no reply");
    }
    // A copy would switch the adapter back a second time, perhaps while the pairing still runs.
    pairable_for_pairing(const pairable_for_pairing&) = delete;
    pairable_for_pairing& operator=(const pairable_for_pairing&) = delete;
    bool forced() const { return forced_; }

private:
    GDBusConnection* conn_;
    const gchar* adapter_;
    bool forced_ = false;
};

}  // namespace

GVariant* bond_pair_device(GDBusConnection* conn, const gchar* device, const gchar* address, const gchar* code,
                           GError** error) {
    // Read before the call, since Pair itself may change it. If the read fails it stays false and
    // no hint is given.
    bool was_paired = false;
    get_bool(conn, device, DEVICE_IFACE, "Paired", &was_paired);
    GVariant* reply = nullptr;
    {
        // The order matters: agent_pairing needs to know whether pairable was forced, and as the
        // later object it ends first, before the adapter is switched back.
        pairable_for_pairing pairable(conn);
        agent_pairing pairing(device, code ? code : "", pairable.forced());
        reply = bluez_call(conn, device, DEVICE_IFACE, "Pair", nullptr, error, agent_pair_timeout_ms());
    }
    // A failure here goes to its own error and is only logged: the pairing stands, and the
    // caller's `error` stays unset beside a reply.
    if (reply && agent_current_policy().trust_after_pair) {
        g_autoptr(GError) trust_error = nullptr;
        if (!set_bool(conn, device, DEVICE_IFACE, "Trusted", true, &trust_error))
            g_print("failed to trust: %s\n", trust_error ? trust_error->message : "no reply");
    }
    if (!reply && was_paired && error && *error) {
        // Other errors, such as a timeout, say nothing about a lost bond, so they get no hint.
        // Without an active reply there is nobody to give it to.
        if (bus_error_of(*error) == bus_error::authentication_failed)
            if (reply_sink* sink = reply_active()) {
                const std::string text = std::string("the device was paired already: the peer may have dropped "
                                                     "the bond; `remove ") + address + "` clears ours, then pair again";
                sink->message(text.c_str());
            }
    }
    return reply;
}
