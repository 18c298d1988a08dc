// The lists of object paths that BlueZ exports for remote objects, and the handlers that
// keep them current.
#pragma once

#include <gio/gio.h>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// An ordered list of object paths, written by the main-loop thread and walked by the
// listener thread. Walkers take a snapshot, so no lock is held across the bus calls they
// make per element. The strings are interned for the whole run: a path handed out stays
// valid after its element is unlinked, and a path that comes back reuses its string.
// Appending, looking up and unlinking cost the same with ten thousand paths as with ten:
// an index from each path to its first element spares a walk of the list.
class path_list {
public:
    path_list() = default;
    path_list(const path_list&) = delete;
    path_list& operator=(const path_list&) = delete;

    void append(const gchar* path);
    // Appends unless an equal path is listed; returns whether it appended.
    bool append_unique(const gchar* path);
    // Unlinks the first element equal to `path`; returns whether one was found.
    bool unlink_first(const gchar* path);
    std::vector<const gchar*> snapshot() const;
    bool contains(const gchar* path) const;
    bool empty() const;
    // Drops every element (shutdown).
    void clear();

private:
    struct first_element {
        GList* link;      // the first element with this path
        unsigned count;   // elements with this path (the GATT lists may repeat one)
    };

    mutable std::mutex mutex_;
    GQueue paths_ = G_QUEUE_INIT;  // elements borrow interned strings
    // Keyed by the interned strings themselves, which never move.
    std::unordered_map<std::string_view, first_element> index_;
};

// Returns the run-long copy of `path`; equal paths give the same pointer.
const gchar* intern_path(const gchar* path);
// Frees the interned paths; only at shutdown, when nothing reads them any more.
void release_interned_paths();

extern path_list m_devlist;
extern path_list m_gatt_servlist;
extern path_list m_gatt_charlist;
extern path_list m_gatt_desclist;

// The device last seen connected; touched only in the main-loop thread.
extern const gchar* m_active_device;

// Prints "Device <address> <alias> Paired: ... Connected: ..." from a Device1 property map.
void print_device_line(GVariant* properties);
// The line that shows a notified characteristic value: each byte as "0x%02x ", then the
// bytes as text (up to the first zero byte, escaped by escape_remote_text) right-aligned in 30
// columns, and a line end.
std::string notified_value_line(const guint8* bytes, gsize length);

// The start-up scan: lists the devices and remote GATT objects of a GetManagedObjects reply.
void get_device_info(GVariant* managed_objects);
// Unlists every object: they were the objects of `old_owner`, which no longer owns "org.bluez"
// (a BlueZ that restarts announces its objects again). Runs in the main loop.
void forget_bluez_objects(const gchar* old_owner);
void interface_add(GDBusConnection* sig, const gchar* sender_name, const gchar* object_path,
                   const gchar* interface, const gchar* signal_name, GVariant* parameters,
                   gpointer user_data);
void interface_remove(GDBusConnection* sig, const gchar* sender_name, const gchar* object_path,
                      const gchar* interface, const gchar* signal_name, GVariant* parameters,
                      gpointer user_data);
void adapter_property_changed(GDBusConnection* connection, const gchar* sender_name,
                              const gchar* object_path, const gchar* interface_name,
                              const gchar* signal_name, GVariant* parameters, gpointer user_data);
