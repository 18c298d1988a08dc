// The active device: the one last seen connected, looked up again at each connection and
// connected again when the adapter is powered on, as the command socket's users expect.
#include "bus/bus.h"
#include "bus/bus_state.h"
#include "bus/device_lookup.h"
#include "bus/registry.h"
#include "bus/registry_internal.h"

// Powered on: connect again the device last seen connected, if it is still listed and paired.
void registry_reconnect_active_device(GDBusConnection* connection) {
    const path_ref device = find_paired_device(connection, m_devlist, m_active_device);
    if (!device) {
        g_print("device_path failed to find\n");
        return;
    }
    g_print("device_path: %s \n", device.get());
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = bluez_call(connection, device, DEVICE_IFACE, "Connect", nullptr, &error);
    if (!reply)
        g_print("failed to connect: %s\n", error ? error->message : "no reply");
    else
        g_print("%s has been connected\n", device.get());
}

void registry_look_up_active_device(GDBusConnection* connection) {
    m_active_device = find_connect_device(connection);
    g_print("%s, active device is %s\n", "adapter_property_changed",
            m_active_device ? m_active_device.get() : "(none)");
}
