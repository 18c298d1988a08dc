/*
 * Keeps a list of objects whose adapter, device and battery properties sit in maps behind shared
 * pointers, with one index by path and one by device address. The registry's signals drive it: an
 * announced interface replaces its map, a property change copies the old map, edits the copy and
 * swaps it in, and a removal empties slots until the object itself can go. The list and both
 * indexes have to agree, so they change together under copy_mutex. Each signal handler first
 * resets last_change, so that it describes that signal alone. Readers take shared pointers under
 * the lock and read the maps after releasing it.
 */
#include "bus/object_copy.h"

#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "bus/adapter_scope.h"
#include "bus/address_index.h"
#include "bus/bus.h"
#include "bus/catch_up.h"
#include "bus/registry.h"
#include "bus/sparse_table.h"

namespace {

constexpr const char* BATTERY_IFACE = "org.bluez.Battery1";

// What a device advertises: a report changes some of these.
constexpr const char* ADVERTISING_PROPERTIES[] = {
    "RSSI", "TxPower", "ManufacturerData", "ServiceData", "UUIDs", "Name", "AdvertisingData",
    "AdvertisingFlags",
};

bool is_advertising_property(const char* name) {
    for (const char* known : ADVERTISING_PROPERTIES)
        if (strcmp(known, name) == 0) return true;
    return false;
}

struct copied_object {
    std::string path;
    shared_properties adapter, device, battery;
    bool empty() const { return !adapter && !device && !battery; }
};

// Objects in the order BlueZ announced them, indexed by path.
std::mutex copy_mutex;
// A list, because by_path holds iterators into it, and these stay valid while other objects come
// and go.
std::list<copied_object> objects;
std::unordered_map<std::string, std::list<copied_object>::iterator> by_path;
address_index device_paths;  // of the objects with a device

copy_change last_change;  // main loop only

// Callers compare the result with the address of a member to learn which interface they hold; null
// means that the copy does not keep the interface.
shared_properties* slot_for(copied_object& object, const gchar* interface) {
    if (g_strcmp0(interface, ADAPTER_IFACE) == 0) return &object.adapter;
    if (g_strcmp0(interface, DEVICE_IFACE) == 0) return &object.device;
    if (g_strcmp0(interface, BATTERY_IFACE) == 0) return &object.battery;
    return nullptr;
}

// Has to accept the same interfaces as slot_for: callers that have passed this check use the slot
// pointer without a null test.
bool is_copied_interface(const gchar* interface) {
    return g_strcmp0(interface, ADAPTER_IFACE) == 0 || g_strcmp0(interface, DEVICE_IFACE) == 0 ||
           g_strcmp0(interface, BATTERY_IFACE) == 0;
}

// `dict` in memory of its own. A value taken from a signal shares the whole message's buffer:
// kept for as long as a device stays, those buffers would pin the heap around them. The copy is
// of the normal form, so it is marked trusted: comparing two such values compares their bytes
// (GLib compares values it does not trust by printing both).
GVariant* detached(GVariant* dict) {
    g_autoptr(GVariant) normal = g_variant_get_normal_form(dict);
    // g_bytes_new copies the data, which cuts the tie to the message. The normal form has to come
    // first, since TRUE below vouches for it and GLib does not check.
    g_autoptr(GBytes) bytes = g_bytes_new(g_variant_get_data(normal), g_variant_get_size(normal));
    return g_variant_ref_sink(g_variant_new_from_bytes(g_variant_get_type(normal), bytes, TRUE));
}

// The a{sv} `properties` as a new map.
std::shared_ptr<property_map> copied(GVariant* properties) {
    auto map = std::make_shared<property_map>();
    map->reserve(g_variant_n_children(properties));
    // The values taken from it share this one buffer, which lives until the last of them is
    // released.
    g_autoptr(GVariant) own = detached(properties);
    GVariantIter iter;
    g_variant_iter_init(&iter, own);
    // The name is borrowed and copied by set; the value comes with a reference that set takes
    // over, so neither is freed here.
    const gchar* name;
    GVariant* value;
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) map->set(name, value);
    return map;
}

// Caller holds copy_mutex.
copied_object& object_at_locked(const gchar* path) {
    auto found = by_path.find(path);
    if (found != by_path.end()) return *found->second;
    // A new path goes to the end, which keeps the order of announcement for object_copy_devices; a
    // known path keeps its place.
    objects.push_back(copied_object{path, nullptr, nullptr, nullptr});
    auto last = std::prev(objects.end());
    by_path.emplace(path, last);
    return *last;
}

// Caller holds copy_mutex.
void erase_locked(std::unordered_map<std::string, std::list<copied_object>::iterator>::iterator found) {
    // The list entry goes first, while the index entry still holds the iterator to it.
    objects.erase(found->second);
    by_path.erase(found);
    shrink_when_sparse(by_path);
}

// Takes one object's interface dictionary (a{sa{sv}}). Caller holds copy_mutex.
void take_interfaces_locked(const gchar* path, GVariantIter* interfaces, copy_change* change) {
    for_each_interface(interfaces, [&](const gchar* interface, GVariant* properties) {
        // Asked before object_at_locked, so that an object with none of the copied interfaces
        // leaves no empty entry behind.
        if (!is_copied_interface(interface)) return true;
        copied_object& object = object_at_locked(path);
        // The old Address is read and dropped from the index before the slot is assigned, because
        // that string may die with the old map.
        shared_properties* slot = slot_for(object, interface);
        // BlueZ announces an interface whole: what it held before is replaced.
        if (slot == &object.device && *slot) device_paths.drop(property_string(**slot, "Address"), object.path);
        *slot = copied(properties);
        if (slot == &object.device) device_paths.note(property_string(*object.device, "Address"), object.path);
        // Null while a whole listing is loaded, when there is no single signal to describe.
        if (!change) return true;
        change->path = path;
        if (slot == &object.device) {
            change->device = true;
            // An announced device counts as changed even when the copy already held the same
            // values.
            change->advertising_reported = change->advertising_changed = true;
        } else if (slot == &object.battery) {
            change->device = true;
            change->battery_changed = true;
        }
        return true;
    });
}

// An owner that gives the name up takes its objects along; the registry asks the next one for
// its objects and hands the reply on (objects_listed), in the order of the signals around it.
void owner_changed(const gchar* old_owner, const gchar*) {
    // An empty old owner means that nobody held the name before, so there is nothing to drop. The
    // clearing takes copy_mutex itself.
    if (old_owner[0] != '\0') object_copy_clear();
}

}  // namespace

GVariant* property_map::get(const char* name) const {
    for (const auto& [entry, value] : entries_)
        if (entry == name) return value.get();
    return nullptr;
}

void property_map::set(const char* name, GVariant* value) {
    if (!value) return;
    for (auto& [entry, held] : entries_)
        if (entry == name) {
            // The assignment releases the value held before, and the entry keeps its position.
            held = variant_ref(value);
            return;
        }
    entries_.emplace_back(name, variant_ref(value));
}

void property_map::erase(const char* name) {
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry)
        if (entry->first == name) {
            // This invalidates the iterator, so the loop must end here; set keeps names unique, so
            // no second entry is missed.
            entries_.erase(entry);
            return;
        }
}

GVariant* property_map::dict() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    // Each value is wrapped with a reference of its own, so the map keeps its values when the
    // result is freed.
    for (const auto& [name, value] : entries_) g_variant_builder_add(&builder, "{sv}", name.c_str(), value.get());
    return g_variant_builder_end(&builder);
}

const char* property_string(const property_map& properties, const char* name) {
    GVariant* value = property_typed(properties, name, "s");
    return value ? g_variant_get_string(value, nullptr) : nullptr;
}

GVariant* property_typed(const property_map& properties, const char* name, const char* type) {
    GVariant* value = properties.get(name);
    return value && g_variant_is_of_type(value, G_VARIANT_TYPE(type)) ? value : nullptr;
}

// A missing entry, one of another type and a stored false all read as false.
bool property_bool(const property_map& properties, const char* name) {
    GVariant* value = property_typed(properties, name, "b");
    return value && g_variant_get_boolean(value);
}

const copy_change& object_copy_last_change() { return last_change; }

void object_copy_subscribe(GDBusConnection* connection) {
    catch_up_install(connection);
    bluez_owner_subscribe(owner_changed);
    registry_observer observer;
    observer.interfaces_added = object_copy_interfaces_added;
    observer.interfaces_removed = object_copy_interfaces_removed;
    observer.properties_changed = object_copy_properties_changed;
    observer.objects_listed = object_copy_fill;
    registry_subscribe(observer);
}

void object_copy_fill(GVariant* reply) {
    // A reply of another type leaves the copy as it was.
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) return;
    // Held from the clearing to the last object, so that a reader finds the old objects or the new
    // ones, never a half-filled copy.
    std::lock_guard lock(copy_mutex);
    objects.clear();
    by_path.clear();
    device_paths.clear();
    for_each_managed_object(reply, [](const gchar* path, GVariantIter* interfaces) {
        take_interfaces_locked(path, interfaces, nullptr);
        return true;
    });
    last_change = copy_change();
}

void object_copy_clear() {
    std::lock_guard lock(copy_mutex);
    objects.clear();
    by_path.clear();
    // Clearing leaves the bucket array allocated; this lets it shrink to what an empty map needs.
    by_path.rehash(0);
    device_paths.clear();
    last_change = copy_change();
}

void object_copy_interfaces_added(GVariant* parameters) {
    // Reset before the type check, so that a rejected signal does not leave the previous one's
    // flags for the producers to read.
    last_change = copy_change();
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) return;
    const gchar* path;
    g_autoptr(GVariantIter) interfaces = nullptr;
    g_variant_get(parameters, "(&oa{sa{sv}})", &path, &interfaces);
    std::lock_guard lock(copy_mutex);
    take_interfaces_locked(path, interfaces, &last_change);
}

void object_copy_interfaces_removed(GVariant* parameters) {
    // Stays blank after a removal: the flags do not report one.
    last_change = copy_change();
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) return;
    const gchar* path;
    g_autoptr(GVariantIter) names = nullptr;
    g_variant_get(parameters, "(&oas)", &path, &names);
    std::lock_guard lock(copy_mutex);
    auto found = by_path.find(path);
    if (found == by_path.end()) return;
    const gchar* interface;
    while (g_variant_iter_next(names, "&s", &interface)) {
        shared_properties* slot = slot_for(*found->second, interface);
        if (!slot || !*slot) continue;
        // The Address is read from the map, so this has to come before the reset.
        if (slot == &found->second->device) device_paths.drop(property_string(**slot, "Address"), path);
        slot->reset();
    }
    // A device that loses only Battery1 stays; the entry goes with its last copied interface.
    if (found->second->empty()) erase_locked(found);
}

void object_copy_properties_changed(const gchar* path, GVariant* parameters) {
    last_change = copy_change();
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const properties_change change(parameters);
    const gchar* interface = change.interface();
    if (!is_copied_interface(interface)) return;

    std::lock_guard lock(copy_mutex);
    auto found = by_path.find(path);
    // BlueZ signals changes only of objects it has announced; one the copy lacks is not made up.
    if (found == by_path.end()) return;
    shared_properties* slot = slot_for(*found->second, interface);
    // The object is known but this interface was not announced for it, so there is no map to build
    // on.
    if (!*slot) return;
    const shared_properties before = *slot;
    // Copies the names and takes references to the values; readers that hold the old map are not
    // disturbed.
    auto after = std::make_shared<property_map>(*before);
    last_change.path = path;
    // Battery1 counts as part of its device; only Adapter1 leaves this false.
    last_change.device = slot != &found->second->adapter;
    // One pass over the change: each value is compared with the one held (both detached, so
    // trusted), then taken.
    g_autoptr(GVariant) own = detached(change.changed());
    for_each_property(own, [&](const gchar* name, GVariant* value) {
        GVariant* old = before->get(name);
        // A property that was not held before counts as different.
        const bool differs = !old || !g_variant_equal(old, value);
        if (slot == &found->second->device && is_advertising_property(name)) {
            last_change.advertising_reported = true;
            // Gathers over the whole signal: if RSSI goes from -60 to -61 and an equal Name
            // follows, the result stays true.
            last_change.advertising_changed = last_change.advertising_changed || differs;
        } else if (slot == &found->second->battery && strcmp(name, "Percentage") == 0) {
            last_change.battery_changed = last_change.battery_changed || differs;
        }
        // set takes over a reference, so one is added for it here.
        after->set(name, g_variant_ref(value));
        return true;
    });
    // Comes after the changed values, so a name in both lists ends up absent. Invalidated names do
    // not touch the change flags.
    const gsize invalidated = g_variant_n_children(change.invalidated());
    for (gsize i = 0; i < invalidated; ++i) {
        g_autoptr(GVariant) name = g_variant_get_child_value(change.invalidated(), i);
        after->erase(g_variant_get_string(name, nullptr));
    }
    if (slot == &found->second->device) {
        const char* was = property_string(*before, "Address");
        const char* is = property_string(*after, "Address");
        // An absent Address is null, which g_strcmp0 accepts, so gaining or losing one updates the
        // index as a new value does.
        if (g_strcmp0(was, is) != 0) {
            device_paths.drop(was, found->second->path);
            device_paths.note(is, found->second->path);
        }
    }
    *slot = std::move(after);
}

std::vector<copied_device> object_copy_devices() {
    std::vector<copied_device> devices;
    std::lock_guard lock(copy_mutex);
    // An upper bound: adapters and the devices of other adapters are counted but skipped below.
    devices.reserve(by_path.size());
    for (const copied_object& object : objects)
        if (object.device && adapter_drives(object.path))
            devices.push_back(copied_device{object.path, object.device, object.battery});
    return devices;
}

bool object_copy_device(const std::string& address, copied_device* found) {
    std::lock_guard lock(copy_mutex);
    // Another adapter's device has no address here: of the paths that two adapters see under
    // one address, the driven adapter's is found.
    const auto device_address = [](const copied_object& object) {
        return object.device && adapter_drives(object.path) ? property_string(*object.device, "Address") : nullptr;
    };
    // The index proposes paths and the function gives each one's present Address, or null for a
    // path that is gone or not driven.
    const std::string* path = device_paths.lookup(
        address,
        [&](const std::string& at) {
            auto object = by_path.find(at);
            return object == by_path.end() ? nullptr : device_address(*object->second);
        });
    // A miss leaves the caller's record untouched.
    if (!path) return false;
    const copied_object& object = *by_path.at(*path);
    *found = copied_device{object.path, object.device, object.battery};
    return true;
}

bool object_copy_device_at(const std::string& path, copied_device* found) {
    std::lock_guard lock(copy_mutex);
    auto at = by_path.find(path);
    // A path that holds only an adapter or a battery is not a device either.
    if (at == by_path.end() || !at->second->device || !adapter_drives(path)) return false;
    *found = copied_device{at->second->path, at->second->device, at->second->battery};
    return true;
}

shared_properties object_copy_adapter(const std::string& path) {
    std::lock_guard lock(copy_mutex);
    auto at = by_path.find(path);
    // Null stands both for an unknown path and for an object without Adapter1. Unlike the device
    // readers, this one does not ask adapter_drives.
    return at == by_path.end() ? nullptr : at->second->adapter;
}

size_t object_copy_size() {
    std::lock_guard lock(copy_mutex);
    // Counts adapters and other adapters' devices too, so it can exceed the number that
    // object_copy_devices returns.
    return objects.size();
}

