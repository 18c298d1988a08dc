#include "bus/bus.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "bus/catch_up.h"

namespace {

std::atomic<bus_call_failure_hook> call_failure_hook{nullptr};

// GDBus's own default when a call names none.
constexpr int DEFAULT_CALL_TIMEOUT_MS = 25000;

thread_local std::string thread_bluez_target;
thread_local gint64 thread_deadline_us = 0;
thread_local std::string thread_deadline_cut_method;
thread_local bool thread_deadline_cut_any = false;
thread_local GCancellable* thread_cancellable = nullptr;

// The time-out of one call under the thread's deadline (`by_deadline` set when the deadline
// is the shorter); false when the deadline has passed.
bool call_timeout(int asked_ms, int* timeout_ms, bool* by_deadline) {
    *timeout_ms = asked_ms;
    *by_deadline = false;
    if (!thread_deadline_us) return true;
    const gint64 left_ms = (thread_deadline_us - g_get_monotonic_time()) / 1000;
    // The division drops fractions, so less than 1 ms left counts as passed too.
    if (left_ms <= 0) return false;
    // With -1 asked and 4000 ms left, 25000 is wanted, so the call gets 4000 and by_deadline is
    // set; with 30000 ms left it gets 25000 and the flag stays false.
    const int wanted = asked_ms < 0 ? DEFAULT_CALL_TIMEOUT_MS : asked_ms;
    *by_deadline = left_ms < wanted;
    *timeout_ms = static_cast<int>(std::min<gint64>(wanted, left_ms));
    return true;
}

void note_cut(const char* method) {
    // The first cut is the one to report: calls made after it fail on the same passed deadline and
    // would overwrite its name.
    if (thread_deadline_cut_any) return;
    thread_deadline_cut_any = true;
    thread_deadline_cut_method = method ? method : "";
}

}  // namespace

void bus_set_thread_bluez_target(const std::string& unique_name) { thread_bluez_target = unique_name; }

// The pointer may lead into this thread's target string, so it holds only until the thread sets
// another target.
const char* bluez_call_destination() {
    return thread_bluez_target.empty() ? BLUEZ_BUS_NAME : thread_bluez_target.c_str();
}

std::string bluez_call_owner() { return thread_bluez_target.empty() ? bluez_owner() : thread_bluez_target; }

void bus_set_thread_deadline(gint64 deadline_us) {
    thread_deadline_us = deadline_us;
    // Clearing the deadline with 0 wipes the record as well, so a caller must copy the cut method
    // before that.
    thread_deadline_cut_any = false;
    thread_deadline_cut_method.clear();
}

const char* bus_thread_deadline_cut() {
    return thread_deadline_cut_any ? thread_deadline_cut_method.c_str() : nullptr;
}

void bus_set_thread_cancellable(GCancellable* cancellable) { thread_cancellable = cancellable; }

void bus_on_call_failure(bus_call_failure_hook hook) { call_failure_hook.store(hook); }

GVariant* bus_call(GDBusConnection* conn, const char* destination, const char* object_path,
                   const char* interface, const char* method, GVariant* params, GError** error,
                   int timeout_ms) {
    if (!conn || !object_path || !g_variant_is_object_path(object_path)) {
        if (params) g_variant_unref(g_variant_ref_sink(params));
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no valid object path");
        return nullptr;
    }
    const bus_call_failure_hook hook = call_failure_hook.load();
    int limit_ms = timeout_ms;
    bool by_deadline = false;
    GError* failure = nullptr;
    GVariant* reply = nullptr;
    if (!call_timeout(timeout_ms, &limit_ms, &by_deadline)) {
        if (params) g_variant_unref(g_variant_ref_sink(params));
        g_set_error(&failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the request's time-out passed before %s", method);
        note_cut(method);
    } else {
        GCancellable* cancellable = thread_cancellable;
        if (cancellable && g_cancellable_is_cancelled(cancellable)) {
            const int wanted = limit_ms < 0 ? DEFAULT_CALL_TIMEOUT_MS : limit_ms;
            if (BUS_CALL_AFTER_CANCEL_MS < wanted) by_deadline = false;
            limit_ms = std::min(wanted, BUS_CALL_AFTER_CANCEL_MS);
            cancellable = nullptr;
        }
        reply = g_dbus_connection_call_sync(conn, destination, object_path, interface, method, params, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, limit_ms, cancellable, &failure);
        // Cut short by the deadline rather than by the call's own time-out: its outcome is unknown.
        if (failure && by_deadline && g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
            note_cut(method);
    }
    if (failure) {
        if (hook) hook(failure);
        g_propagate_error(error, failure);
    }
    return reply;
}

bool variant_has_type(GVariant* value, const char* type, const char* what) {
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE(type))) return true;
    g_print("ignored %s: expected %s, got %s\n", what, type,
            value ? g_variant_get_type_string(value) : "nothing");
    return false;
}

bool vardict_bool(GVariant* dict, const char* key) {
    gboolean result = FALSE;
    // A missing key or a value of another type leaves the result at FALSE, so callers cannot tell
    // these from a stored false.
    if (dict && g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT))
        g_variant_lookup(dict, key, "b", &result);
    return result;
}

// The caller frees the copy with g_free; null means no dictionary, no such key or no string under
// it.
gchar* vardict_dup_string(GVariant* dict, const char* key) {
    gchar* result = nullptr;
    if (dict && g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT))
        g_variant_lookup(dict, key, "s", &result);
    return result;
}

vardict_view::vardict_view(GVariant* dict, std::initializer_list<const char*> keys) {
    g_return_if_fail(keys.size() <= max_keys);
    if (!dict || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return;
    size_t missing = keys.size();
    const gsize count = g_variant_n_children(dict);
    for (gsize i = 0; i < count && missing > 0; ++i) {
        g_autoptr(GVariant) entry = g_variant_get_child_value(dict, i);
        g_autoptr(GVariant) key = g_variant_get_child_value(entry, 0);
        const gchar* name = g_variant_get_string(key, nullptr);
        size_t slot = 0;
        for (const char* wanted : keys) {
            if (!values_[slot] && strcmp(name, wanted) == 0) {
                g_autoptr(GVariant) boxed = g_variant_get_child_value(entry, 1);
                values_[slot] = g_variant_get_variant(boxed);
                --missing;
                break;
            }
            ++slot;
        }
    }
}

vardict_view::~vardict_view() {
    for (GVariant* value : values_)
        if (value) g_variant_unref(value);
}

bool vardict_view::boolean(size_t i, bool* value) const {
    if (!values_[i] || !g_variant_is_of_type(values_[i], G_VARIANT_TYPE_BOOLEAN)) return false;
    *value = g_variant_get_boolean(values_[i]);
    return true;
}

const gchar* vardict_view::string(size_t i) const {
    if (!values_[i] || !g_variant_is_of_type(values_[i], G_VARIANT_TYPE_STRING)) return nullptr;
    return g_variant_get_string(values_[i], nullptr);
}

gchar* reply_dup_string(GVariant* reply) {
    // The shape of a Properties.Get reply: one variant in a tuple. Any other shape gives null
    // instead of a failed unpacking.
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return nullptr;
    g_autoptr(GVariant) inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) return nullptr;
    return g_variant_dup_string(inner, nullptr);
}

// False also stands for a missing reply or one that holds no boolean.
bool reply_bool(GVariant* reply) {
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return false;
    g_autoptr(GVariant) inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    return g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
}

namespace {

std::mutex owner_mutex;
std::string owner;  // unique name of the current "org.bluez" owner, empty when none

void set_owner(const gchar* unique_name) {
    std::lock_guard lock(owner_mutex);
    owner = unique_name ? unique_name : "";
}

// Written before the main loop runs, then only read by it.
std::vector<bluez_owner_listener> owner_listeners;

}  // namespace

void bluez_name_owner_changed(GDBusConnection*, const gchar* sender_name, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer) {
    // Declared first, so that it lives through the early returns as well.
    const catch_up_signal_taken taken;
    // Only the bus itself tells who owns a name. The subscription asks for that sender too, but
    // whether the bus library enforces it for a unicast signal depends on its version.
    if (g_strcmp0(sender_name, DBUS_BUS_NAME) != 0) {
        g_print("ignored NameOwnerChanged from %s: not %s\n", text_or_unknown(sender_name), DBUS_BUS_NAME);
        return;
    }
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar *name, *old_owner, *new_owner;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (g_strcmp0(name, BLUEZ_BUS_NAME) != 0) return;
    // Stored before the listeners run, so one that asks for the owner gets the new one. The mutex
    // is free again by then; holding it here would deadlock such a listener. An empty new_owner
    // means the name was given up.
    set_owner(new_owner);
    for (const bluez_owner_listener listener : owner_listeners) listener(old_owner, new_owner);
}

void bluez_owner_subscribe(bluez_owner_listener listener) { owner_listeners.push_back(listener); }

void bluez_owner_watch(GDBusConnection* conn) {
    // Subscribe first so that no change between the query and the subscription is missed.
    g_dbus_connection_signal_subscribe(conn, DBUS_BUS_NAME, "org.freedesktop.DBus",
                                       "NameOwnerChanged", "/org/freedesktop/DBus", BLUEZ_BUS_NAME,
                                       G_DBUS_SIGNAL_FLAGS_NONE, bluez_name_owner_changed, nullptr,
                                       nullptr);
    g_autoptr(GVariant) reply = bus_call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetNameOwner",
                                         g_variant_new("(s)", BLUEZ_BUS_NAME), nullptr);
    // The query fails when nobody owns the name; the owner then stays as it was until a signal
    // brings one. Listeners are not told of an owner found here.
    if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
        const gchar* unique_name;
        g_variant_get(reply, "(&s)", &unique_name);
        set_owner(unique_name);
    }
}

bool sender_is_bluez(const gchar* sender) {
    std::lock_guard lock(owner_mutex);
    // Without a known owner no sender matches, not even an empty one.
    return sender && !owner.empty() && owner == sender;
}

// Returns a copy, since the string may change as soon as the lock is released.
std::string bluez_owner() {
    std::lock_guard lock(owner_mutex);
    return owner;
}
