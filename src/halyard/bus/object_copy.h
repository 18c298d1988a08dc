// The daemon's own copy of BlueZ's adapter and device objects: every property of their
// Adapter1, Device1 and Battery1 interfaces, filled from GetManagedObjects (at start-up and at
// every change of BlueZ's owner) and kept current by the signals the registry has checked.
// Listings answer from it without asking BlueZ again.
//
// Written by the main loop only; read by the command threads. A property map is never changed
// once published: a change makes a new map and swaps it in under the lock, so a reader that
// took a map holds a consistent record without holding the lock.
#pragma once

#include <gio/gio.h>
#include <memory>
#include <string>
#include <vector>

// An owned reference to a GVariant (its reference count is atomic: shared between threads).
class variant_ref {
public:
    variant_ref() = default;
    // Takes over the caller's reference (a floating one is sunk).
    explicit variant_ref(GVariant* value) : value_(value ? g_variant_take_ref(value) : nullptr) {}
    variant_ref(const variant_ref& other) : value_(other.value_ ? g_variant_ref(other.value_) : nullptr) {}
    variant_ref(variant_ref&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
    variant_ref& operator=(variant_ref other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~variant_ref() {
        if (value_) g_variant_unref(value_);
    }
    GVariant* get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

private:
    GVariant* value_ = nullptr;
};

// One interface's properties by name, in one flat array: a device's dozen or so properties
// cost one allocation, not one per entry (the copy follows every device that comes and goes).
class property_map {
public:
    // The value of `name`, borrowed from the map; null when absent.
    GVariant* get(const char* name) const;
    // Takes over the reference `value` (null: nothing is set).
    void set(const char* name, GVariant* value);
    void erase(const char* name);
    void reserve(size_t count) { entries_.reserve(count); }
    // The properties as an a{sv} (floating), for code that reads BlueZ's own form.
    GVariant* dict() const;

private:
    std::vector<std::pair<std::string, variant_ref>> entries_;
};
using shared_properties = std::shared_ptr<const property_map>;

// Typed reads from a property map; a missing entry or one of another type reads as null.
const char* property_string(const property_map& properties, const char* name);  // lives with the map
GVariant* property_typed(const property_map& properties, const char* name, const char* type);
bool property_bool(const property_map& properties, const char* name);

// A device as the copy has it: the Device1 properties, and Battery1's where BlueZ has them.
struct copied_device {
    std::string path;
    shared_properties device;   // never null
    shared_properties battery;  // null: no Battery1
};

// What the last signal the copy took changed, for the producers of events that run after it
// in the same main-loop turn. Read only in the main loop.
struct copy_change {
    std::string path;
    bool device = false;              // the signal was about a device (Device1 or Battery1)
    bool advertising_reported = false;  // it carried advertising data (RSSI, ManufacturerData ...)
    bool advertising_changed = false;   // ... and some of it differed from what the copy held
    bool battery_changed = false;     // Battery1 appeared, or its Percentage changed
};
const copy_change& object_copy_last_change();

// Start-up, before the main loop runs: takes the registry's signals, and its listing of a new
// owner's objects; an old owner's objects are dropped when it goes. Subscribe it before the
// producers of events, which read the copy. Readers wait for what was signalled before their
// request with catch_up_start/catch_up_wait (bus/catch_up.h), installed on `connection` here.
void object_copy_subscribe(GDBusConnection* connection);
// Replaces the whole copy with the objects of a GetManagedObjects reply (its type checked here).
void object_copy_fill(GVariant* managed_objects);
void object_copy_clear();
// The signals, their types checked by the registry.
void object_copy_interfaces_added(GVariant* parameters);
void object_copy_interfaces_removed(GVariant* parameters);
void object_copy_properties_changed(const gchar* path, GVariant* parameters);

// Readers, from any thread. Devices in the order BlueZ announced them, only those of the
// adapter the daemon drives (bus/adapter_scope.h): the copy holds every adapter's.
std::vector<copied_device> object_copy_devices();
// The device whose Address equals `address` without regard to ASCII case.
bool object_copy_device(const std::string& address, copied_device* found);
bool object_copy_device_at(const std::string& path, copied_device* found);
// The adapter at `path` (null when the copy has none there).
shared_properties object_copy_adapter(const std::string& path);
size_t object_copy_size();

