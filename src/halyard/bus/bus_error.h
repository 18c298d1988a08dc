// Errors of bus calls, mapped once: BlueZ's error names, the bus's own that a caller tells
// apart, and the daemon's own for what failed on its side of the call (a time-out, a
// cancellation, a connection that is not there). Every room compares these kinds; none compares
// error names or GLib domains itself, and no GLib-made name reaches a script or an event.
#pragma once

#include <gio/gio.h>
#include <string>

enum class bus_error {
    none,
    // BlueZ's (org.bluez.Error.*)
    failed,
    in_progress,
    already_exists,
    already_connected,
    does_not_exist,
    not_ready,
    not_supported,
    not_permitted,
    not_authorized,
    not_connected,
    invalid_arguments,
    invalid_offset,
    invalid_value_length,
    rejected,
    canceled,
    authentication_failed,
    authentication_canceled,
    authentication_rejected,
    authentication_timeout,
    connection_attempt_failed,
    // the bus's (org.freedesktop.DBus.Error.*)
    service_unknown,
    name_has_no_owner,
    no_reply,
    bus_timeout,  // the bus daemon's Timeout and TimedOut
    unknown_object,
    unknown_method,
    unknown_interface,
    access_denied,
    invalid_args,
    bus_not_supported,
    // the daemon's own (io.halyard.Error.*): the call got no answer in time, was cancelled, or
    // could not be made (no connection, no valid object)
    timed_out,
    cancelled,
    not_available,
    // a remote error of a name not listed here: its name is kept as it came
    other,
};

// A failed call as callers see it: its kind, the error name (BlueZ's or the bus's as sent, the
// daemon's own for local failures) and the message without GDBus's remote-error prefix.
struct bus_failure {
    bus_error kind = bus_error::none;
    std::string name;
    std::string message;
};

bus_failure bus_failure_of(const GError* error);  // null: kind none, empty texts
bus_error bus_error_of(const GError* error);
// The kind of an error name (other for a name not listed; none for "").
bus_error bus_error_from_name(const std::string& name);
// The D-Bus error name of a kind, as BlueZ or the bus sends it or as the daemon names its own
// ("" for none and other). The bus's Timeout has two names; this gives "...Error.Timeout".
const char* bus_error_name(bus_error kind);
