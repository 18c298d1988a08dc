#include "bus/bus_error.h"

#include <cstring>

namespace {

struct named_error {
    bus_error kind;
    const char* name;
};

// The first row of a kind gives its name.
constexpr named_error NAMES[] = {
    {bus_error::failed, "org.bluez.Error.Failed"},
    {bus_error::in_progress, "org.bluez.Error.InProgress"},
    {bus_error::already_exists, "org.bluez.Error.AlreadyExists"},
    {bus_error::already_connected, "org.bluez.Error.AlreadyConnected"},
    {bus_error::does_not_exist, "org.bluez.Error.DoesNotExist"},
    {bus_error::not_ready, "org.bluez.Error.NotReady"},
    {bus_error::not_supported, "org.bluez.Error.NotSupported"},
    {bus_error::not_permitted, "org.bluez.Error.NotPermitted"},
    {bus_error::not_authorized, "org.bluez.Error.NotAuthorized"},
    {bus_error::not_connected, "org.bluez.Error.NotConnected"},
    {bus_error::invalid_arguments, "org.bluez.Error.InvalidArguments"},
    {bus_error::invalid_offset, "org.bluez.Error.InvalidOffset"},
    {bus_error::invalid_value_length, "org.bluez.Error.InvalidValueLength"},
    {bus_error::rejected, "org.bluez.Error.Rejected"},
    {bus_error::canceled, "org.bluez.Error.Canceled"},
    {bus_error::authentication_failed, "org.bluez.Error.AuthenticationFailed"},
    {bus_error::authentication_canceled, "org.bluez.Error.AuthenticationCanceled"},
    {bus_error::authentication_rejected, "org.bluez.Error.AuthenticationRejected"},
    {bus_error::authentication_timeout, "org.bluez.Error.AuthenticationTimeout"},
    {bus_error::connection_attempt_failed, "org.bluez.Error.ConnectionAttemptFailed"},
    {bus_error::service_unknown, "org.freedesktop.DBus.Error.ServiceUnknown"},
    {bus_error::name_has_no_owner, "org.freedesktop.DBus.Error.NameHasNoOwner"},
    {bus_error::no_reply, "org.freedesktop.DBus.Error.NoReply"},
    {bus_error::bus_timeout, "org.freedesktop.DBus.Error.Timeout"},
    {bus_error::bus_timeout, "org.freedesktop.DBus.Error.TimedOut"},
    {bus_error::unknown_object, "org.freedesktop.DBus.Error.UnknownObject"},
    {bus_error::unknown_method, "org.freedesktop.DBus.Error.UnknownMethod"},
    {bus_error::unknown_interface, "org.freedesktop.DBus.Error.UnknownInterface"},
    {bus_error::access_denied, "org.freedesktop.DBus.Error.AccessDenied"},
    {bus_error::invalid_args, "org.freedesktop.DBus.Error.InvalidArgs"},
    {bus_error::bus_not_supported, "org.freedesktop.DBus.Error.NotSupported"},
    {bus_error::timed_out, "io.halyard.Error.TimedOut"},
    {bus_error::cancelled, "io.halyard.Error.Cancelled"},
    {bus_error::not_available, "io.halyard.Error.NotAvailable"},
};

// A failure on the daemon's side of the call: GLib's own error, never sent by a peer.
bus_error local_kind(const GError* error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return bus_error::timed_out;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return bus_error::cancelled;
    if (error->domain == G_DBUS_ERROR) {
        // GDBus's own errors that have a bus name (a call without a valid path, say).
        switch (error->code) {
        case G_DBUS_ERROR_NO_REPLY: return bus_error::no_reply;
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT: return bus_error::timed_out;
        case G_DBUS_ERROR_SERVICE_UNKNOWN: return bus_error::service_unknown;
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER: return bus_error::name_has_no_owner;
        case G_DBUS_ERROR_UNKNOWN_OBJECT: return bus_error::unknown_object;
        case G_DBUS_ERROR_UNKNOWN_METHOD: return bus_error::unknown_method;
        case G_DBUS_ERROR_UNKNOWN_INTERFACE: return bus_error::unknown_interface;
        case G_DBUS_ERROR_ACCESS_DENIED: return bus_error::access_denied;
        case G_DBUS_ERROR_INVALID_ARGS: return bus_error::invalid_args;
        default: break;
        }
    }
    // A connection closed or never made, and every other local failure: the call could not
    // be carried out.
    return bus_error::not_available;
}

}  // namespace

bus_error bus_error_from_name(const std::string& name) {
    if (name.empty()) return bus_error::none;
    for (const named_error& row : NAMES)
        if (name == row.name) return row.kind;
    return bus_error::other;
}

const char* bus_error_name(bus_error kind) {
    for (const named_error& row : NAMES)
        if (row.kind == kind) return row.name;
    return "";
}

bus_error bus_error_of(const GError* error) { return bus_failure_of(error).kind; }

bus_failure bus_failure_of(const GError* error) {
    bus_failure failure;
    if (!error) return failure;
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    failure.message = copy->message ? copy->message : "";
    g_error_free(copy);
    if (g_dbus_error_is_remote_error(error)) {
        g_autofree gchar* remote = g_dbus_error_get_remote_error(error);
        failure.name = remote ? remote : "";
        failure.kind = bus_error_from_name(failure.name);
        if (failure.kind == bus_error::none) failure.kind = bus_error::other;
        return failure;
    }
    failure.kind = local_kind(error);
    failure.name = bus_error_name(failure.kind);
    // The local time-out's own text names GLib's wait; what the caller needs is that it passed.
    if (failure.kind == bus_error::timed_out && failure.message.empty()) failure.message = "no reply in time";
    return failure;
}
