// Bus errors as callers see them: one kind per failure, and names a script can branch on.
#include <gtest/gtest.h>

#include "bus/bus_error.h"

namespace {

// Checks how a GError becomes a bus_failure with a kind, a name and a message, and how kinds and
// names map to each other. Errors sent over the bus keep the name they came with, even when their
// kind is other, while GIO's local errors get names under io.halyard.Error. Each error_case owns
// its GError, which the loop frees after the last check on it.
struct error_case {
    const char* what;
    GError* error;
    bus_error kind;
    const char* name;
    const char* message;
};

TEST(BusError, EachFailureHasOneKindAndAName) {
    // GLib puts the remote name in front of the message of a D-Bus error, as in
    // "GDBus.Error:org.bluez.Error.InProgress: In Progress"; the expected messages are the bare
    // text, so that prefix has to be gone.
    const error_case cases[] = {
        {"BlueZ's refusal", g_dbus_error_new_for_dbus_error("org.bluez.Error.InProgress", "In Progress"),
         bus_error::in_progress, "org.bluez.Error.InProgress", "In Progress"},
        {"BlueZ's pairing failure",
         g_dbus_error_new_for_dbus_error("org.bluez.Error.AuthenticationFailed", "Authentication Failed"),
         bus_error::authentication_failed, "org.bluez.Error.AuthenticationFailed", "Authentication Failed"},
        {"the bus's", g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.ServiceUnknown", "gone"),
         bus_error::service_unknown, "org.freedesktop.DBus.Error.ServiceUnknown", "gone"},
        {"a name of nobody's list", g_dbus_error_new_for_dbus_error("com.example.Error.Odd", "odd"),
         bus_error::other, "com.example.Error.Odd", "odd"},
        {"GDBus's own time-out", g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached"),
         bus_error::timed_out, "io.halyard.Error.TimedOut", "Timeout was reached"},
        {"a cancelled call", g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"),
         bus_error::cancelled, "io.halyard.Error.Cancelled", "Operation was cancelled"},
        {"a closed connection", g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed"),
         bus_error::not_available, "io.halyard.Error.NotAvailable", "The connection is closed"},
        {"no adapter yet", g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "adapter not known yet"),
         bus_error::not_available, "io.halyard.Error.NotAvailable", "adapter not known yet"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.what);
        const bus_failure failure = bus_failure_of(c.error);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(bus_error_of(c.error), c.kind);
        EXPECT_EQ(failure.name, c.name);
        EXPECT_EQ(failure.message, c.message);
        // GLib's made-up names for its own errors never reach a caller.
        EXPECT_EQ(failure.name.find("org.gtk.GDBus"), std::string::npos);
        // The checks above do not end the test when they fail, so every row's error is freed here.
        g_error_free(c.error);
    }
    // A null error means success and has a kind of its own.
    EXPECT_EQ(bus_failure_of(nullptr).kind, bus_error::none);
}

TEST(BusError, NamesAndKindsGoBothWays) {
    // The walk relies on the enum's order: a kind is covered only if it is declared from failed up
    // to, but not including, other. The kind other stands for any unlisted name, so it has no
    // single name to return from.
    for (int value = static_cast<int>(bus_error::failed); value < static_cast<int>(bus_error::other); ++value) {
        const auto kind = static_cast<bus_error>(value);
        SCOPED_TRACE(value);
        ASSERT_STRNE(bus_error_name(kind), "");
        EXPECT_EQ(bus_error_from_name(bus_error_name(kind)), kind);
    }
    // A time-out reported by the bus is a different kind from GDBus's own, which is timed_out in
    // the table above.
    EXPECT_EQ(bus_error_from_name("org.freedesktop.DBus.Error.TimedOut"), bus_error::bus_timeout);
    EXPECT_EQ(bus_error_from_name(""), bus_error::none);
    EXPECT_EQ(bus_error_from_name("org.bluez.Error.Unheard"), bus_error::other);
}

}  // namespace
