// Helpers for talking to BlueZ and for reading values that came from the bus.
#pragma once

#include <gio/gio.h>
#include <initializer_list>
#include <string>

#include "bus/bus_names.h"

// Runs on the calling thread after every bus_call that failed, before the error goes back to
// the caller: how a layer above (the scripting protocol's reply) learns BlueZ's error without
// the bus layer knowing of it. One hook, which may be set while other threads call the bus.
using bus_call_failure_hook = void (*)(const GError* error);
void bus_on_call_failure(bus_call_failure_hook hook);

// Synchronous call with no flags and the default time-out (or `timeout_ms`). Takes a floating
// `params`. Returns the reply (owned by the caller) or null with `error` set when one is asked for.
GVariant* bus_call(GDBusConnection* conn, const char* destination, const char* object_path,
                   const char* interface, const char* method, GVariant* params, GError** error,
                   int timeout_ms = -1);

// A deadline for the bus calls of the calling thread (g_get_monotonic_time microseconds; 0 for
// none): each bus_call waits at most until then, and one made after it fails at once, both with
// G_IO_ERROR_TIMED_OUT. How a request's time-out bounds the calls of the command it runs.
void bus_set_thread_deadline(gint64 deadline_us);
// The method of the first call of this thread that the deadline cut short since it was set, or
// null: the outcome of that call is unknown (the peer may still carry it out).
const char* bus_thread_deadline_cut();
// A cancellable for the bus calls of the calling thread (null: none; not owned). Cancelled, it
// ends the call in progress at once (G_IO_ERROR_CANCELLED) and every later call of the thread
// waits at most BUS_CALL_AFTER_CANCEL_MS: a body's clean-up (the adapter's Pairable switched
// back) still reaches BlueZ, and whatever else it would start is over soon.
inline constexpr int BUS_CALL_AFTER_CANCEL_MS = 500;
void bus_set_thread_cancellable(GCancellable* cancellable);

// The unique name that bluez_call addresses on the calling thread instead of "org.bluez" (empty:
// the well-known name again). A re-registration pass pins the owner it works for, so that each
// of its calls reaches that process or fails, and none reaches a newer owner unnoticed.
void bus_set_thread_bluez_target(const std::string& unique_name);
// Where a bluez_call of this thread goes: the pinned name, else "org.bluez".
const char* bluez_call_destination();
// The owner a bluez_call of this thread reaches: the pinned name, else the current owner.
std::string bluez_call_owner();

inline GVariant* bluez_call(GDBusConnection* conn, const char* object_path, const char* interface,
                            const char* method, GVariant* params, GError** error, int timeout_ms = -1) {
    return bus_call(conn, bluez_call_destination(), object_path, interface, method, params, error,
                    timeout_ms);
}

// True when `value` has the type `type`. Otherwise prints one line naming `what` and the
// type that arrived, so that a malformed message is dropped visibly instead of unpacked.
bool variant_has_type(GVariant* value, const char* type, const char* what);

// Calls `visit(interface, properties)` for each entry of an a{sa{sv}} iterator, until `visit`
// returns false; returns whether the walk went to the end. The arguments live for the call.
template <typename Visit>
bool for_each_interface(GVariantIter* interfaces, Visit&& visit) {
    const gchar* interface;
    GVariant* properties_raw;
    while (g_variant_iter_next(interfaces, "{&s@a{sv}}", &interface, &properties_raw)) {
        g_autoptr(GVariant) properties = properties_raw;
        if (!visit(interface, properties)) return false;
    }
    return true;
}

// The same for each object in a GetManagedObjects reply whose type, (a{oa{sa{sv}}}), the
// caller has checked: `visit(path, interfaces)`, `interfaces` the object's a{sa{sv}}.
template <typename Visit>
bool for_each_managed_object(GVariant* reply, Visit&& visit) {
    g_autoptr(GVariantIter) objects = nullptr;
    g_variant_get(reply, "(a{oa{sa{sv}}})", &objects);
    const gchar* path;
    GVariantIter* interfaces_raw;
    while (g_variant_iter_next(objects, "{&oa{sa{sv}}}", &path, &interfaces_raw)) {
        g_autoptr(GVariantIter) interfaces = interfaces_raw;
        if (!visit(path, static_cast<GVariantIter*>(interfaces))) return false;
    }
    return true;
}

// And for each interface of each object: `visit(path, interface, properties)`.
template <typename Visit>
bool for_each_managed_interface(GVariant* reply, Visit&& visit) {
    return for_each_managed_object(reply, [&](const gchar* path, GVariantIter* interfaces) {
        return for_each_interface(interfaces, [&](const gchar* interface, GVariant* properties) {
            return visit(path, interface, properties);
        });
    });
}

// The parts of a PropertiesChanged whose type, (sa{sv}as), the caller has checked, taken child
// by child. GDBus hands a signal over as the tree of values it parsed: a child is a reference
// into it, whereas a format string with "&" first serialises the whole message (and frees the
// tree), and every format string is parsed and checked anew. Every advertising report passes
// through several observers.
class properties_change {
public:
    explicit properties_change(GVariant* parameters)
        : interface_(g_variant_get_child_value(parameters, 0)), changed_(g_variant_get_child_value(parameters, 1)),
          invalidated_(g_variant_get_child_value(parameters, 2)) {}
    ~properties_change() {
        g_variant_unref(interface_);
        g_variant_unref(changed_);
        g_variant_unref(invalidated_);
    }
    properties_change(const properties_change&) = delete;
    properties_change& operator=(const properties_change&) = delete;

    const gchar* interface() const { return g_variant_get_string(interface_, nullptr); }
    GVariant* changed() const { return changed_; }          // a{sv}
    GVariant* invalidated() const { return invalidated_; }  // as

private:
    GVariant* interface_;
    GVariant* changed_;
    GVariant* invalidated_;
};

// Calls `visit(name, value)` for each entry of an a{sv} whose type the caller has checked, in
// order, until `visit` returns false; returns whether the walk went to the end. Child by child,
// for the reason above. The arguments live for the call.
template <typename Visit>
bool for_each_property(GVariant* dict, Visit&& visit) {
    const gsize count = g_variant_n_children(dict);
    for (gsize i = 0; i < count; ++i) {
        g_autoptr(GVariant) entry = g_variant_get_child_value(dict, i);
        g_autoptr(GVariant) key = g_variant_get_child_value(entry, 0);
        g_autoptr(GVariant) boxed = g_variant_get_child_value(entry, 1);
        g_autoptr(GVariant) value = g_variant_get_variant(boxed);
        if (!visit(g_variant_get_string(key, nullptr), static_cast<GVariant*>(value))) return false;
    }
    return true;
}

// Typed reads from an a{sv} dictionary. A missing entry or one of another type reads as
// false, or as null for strings; the returned string is owned by the caller.
bool vardict_bool(GVariant* dict, const char* key);
gchar* vardict_dup_string(GVariant* dict, const char* key);

// Several entries of an a{sv} read in one pass: g_variant_lookup walks the dictionary again for
// each key, child by child, and a device's properties at start-up were read that way five or six
// times. `keys` (at most max_keys) name the entries; the first entry of each name counts, as for
// g_variant_lookup. Reads as vardict_bool and vardict_dup_string do; the strings live as long
// as the view. A `dict` that is null or no a{sv} has no entries.
class vardict_view {
public:
    static constexpr size_t max_keys = 6;
    vardict_view(GVariant* dict, std::initializer_list<const char*> keys);
    ~vardict_view();
    vardict_view(const vardict_view&) = delete;
    vardict_view& operator=(const vardict_view&) = delete;

    // keys[i]'s value (unboxed), or null when it is absent.
    GVariant* value(size_t i) const { return values_[i]; }
    // Whether keys[i] is a boolean, and then its value in `value`.
    bool boolean(size_t i, bool* value) const;
    bool boolean(size_t i) const {
        bool value = false;
        return boolean(i, &value) && value;
    }
    // keys[i]'s text when it is a string, null otherwise.
    const gchar* string(size_t i) const;

private:
    GVariant* values_[max_keys] = {};
};

// The value of a (v) reply as a string or boolean, type-checked; null/false otherwise.
gchar* reply_dup_string(GVariant* reply);
bool reply_bool(GVariant* reply);

// Printed where BlueZ did not supply a text such as an Address, Alias or UUID.
inline const char* text_or_unknown(const char* text) { return text ? text : "(unknown)"; }

// Follows which unique name currently owns "org.bluez". bluez_owner_watch resolves the
// owner at once and then tracks NameOwnerChanged in the main loop.
void bluez_owner_watch(GDBusConnection* conn);
// Runs in the main loop at every change of the owner, after sender_is_bluez has learnt the new
// one; either name is "" where there is none (the name was given up, or taken afresh). The
// listeners run in the order they subscribed; subscribe before the main loop runs.
using bluez_owner_listener = void (*)(const gchar* old_owner, const gchar* new_owner);
void bluez_owner_subscribe(bluez_owner_listener listener);
bool sender_is_bluez(const gchar* sender);
// The NameOwnerChanged handler that bluez_owner_watch subscribes; it takes the signal only from
// the bus itself ("org.freedesktop.DBus").
void bluez_name_owner_changed(GDBusConnection* connection, const gchar* sender_name,
                              const gchar* object_path, const gchar* interface_name,
                              const gchar* signal_name, GVariant* parameters, gpointer user_data);
std::string bluez_owner();
