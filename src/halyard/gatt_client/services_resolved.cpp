#include "gatt_client/services_resolved.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <string>

#include "bus/bus.h"
#include "bus/registry.h"

namespace {


std::mutex mutex;
std::condition_variable changed;
// The connected devices, and whether their services are resolved: the connected few, whatever
// the crowd around.
std::map<std::string, bool> connected_devices;

// A change of Connected and ServicesResolved; -1 for one that the change does not name.
void note(const std::string& path, int connected, int resolved) {
    std::lock_guard lock(mutex);
    auto found = connected_devices.find(path);
    if (connected == 0) {
        if (found != connected_devices.end()) connected_devices.erase(found);
    } else if (connected == 1) {
        // A repeated Connected without ServicesResolved keeps the earlier answer, so a resolved
        // device is not put back to waiting; a new one starts unresolved.
        const bool before = found != connected_devices.end() && found->second;
        connected_devices[path] = resolved == -1 ? before : resolved == 1;
    } else if (found != connected_devices.end() && resolved != -1) {
        found->second = resolved == 1;
    }
    // Wakes every waiter, whichever device changed; each tests its own path again.
    changed.notify_all();
}

void device_properties(const gchar* path, GVariant* properties, bool complete) {
    const vardict_view read(properties, {"Connected", "ServicesResolved"});
    bool value = false;
    int connected = complete ? 0 : -1, resolved = complete ? 0 : -1;
    if (read.boolean(0, &value)) connected = value;
    if (read.boolean(1, &value)) resolved = value;
    // A change of neither (an advertising report, say) changes nothing here.
    if (connected == -1 && resolved == -1) return;
    note(path, connected, resolved);
}

// The caller holds the mutex. An unlisted path counts as not waiting.
bool waits(const gchar* path) {
    auto found = connected_devices.find(path);
    return found != connected_devices.end() && !found->second;
}

void on_interfaces_added(GVariant* parameters) {
    const gchar* path;
    g_autoptr(GVariantIter) interfaces = nullptr;
    g_variant_get(parameters, "(&oa{sa{sv}})", &path, &interfaces);
    for_each_interface(interfaces, [path](const gchar* interface, GVariant* properties) {
        if (g_strcmp0(interface, DEVICE_IFACE) == 0) device_properties(path, properties, true);
        return true;
    });
}

void on_interfaces_removed(GVariant* parameters) {
    const gchar* path;
    g_autoptr(GVariantIter) interfaces = nullptr;
    g_variant_get(parameters, "(&oas)", &path, &interfaces);
    const gchar* interface;
    // Losing the device interface counts as a disconnection, so a waiter ends before its deadline.
    while (g_variant_iter_next(interfaces, "&s", &interface))
        if (g_strcmp0(interface, DEVICE_IFACE) == 0) note(path, 0, 0);
}

void on_properties_changed(const gchar* path, GVariant* parameters) {
    const properties_change change(parameters);
    if (g_strcmp0(change.interface(), DEVICE_IFACE) == 0) device_properties(path, change.changed(), false);
}

}  // namespace

void services_resolved_subscribe() {
    registry_observer observer;
    observer.interfaces_added = on_interfaces_added;
    observer.interfaces_removed = on_interfaces_removed;
    observer.properties_changed = on_properties_changed;
    // A new owner's list: devices that were listed before get no InterfacesAdded again.
    observer.objects_listed = services_resolved_scanned;
    registry_subscribe(observer);
    bluez_owner_subscribe([](const gchar* old_owner, const gchar*) {
        // An empty old owner means the name was free until now: no earlier owner's devices need
        // dropping.
        if (old_owner[0] == '\0') return;
        std::lock_guard lock(mutex);
        connected_devices.clear();  // its devices went with it
        changed.notify_all();
    });
}

void services_resolved_scanned(GVariant* reply) {
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) return;
    for_each_managed_interface(reply, [](const gchar* path, const gchar* interface, GVariant* properties) {
        if (g_strcmp0(interface, DEVICE_IFACE) == 0) device_properties(path, properties, true);
        return true;
    });
}

services_wait services_resolved_wait(const gchar* path, gint64 deadline) {
    if (!path) return services_wait::not_needed;
    std::unique_lock lock(mutex);
    if (!waits(path)) return services_wait::not_needed;
    // Both times are in microseconds. A deadline already past gives a negative span, and wait_for
    // then returns the predicate's result without a real sleep.
    const auto left = std::chrono::microseconds(deadline - g_get_monotonic_time());
    return changed.wait_for(lock, left, [path] { return !waits(path); }) ? services_wait::ended
                                                                         : services_wait::timed_out;
}
