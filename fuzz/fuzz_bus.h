// A private bus for the fuzz targets: the daemon's connection, one that owns "org.bluez" and
// answers every call to it with an error, and a stranger. The default main context runs in a
// thread of its own, as the daemon's main loop does, so exported objects are served while the
// fuzz thread waits in a call, the way the listener thread waits in a command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <gio/gio.h>

struct fuzz_bus {
    GDBusConnection* daemon = nullptr;    // also m_connection; serv_unique_name is its name
    GDBusConnection* bluez = nullptr;     // owner of "org.bluez"
    GDBusConnection* stranger = nullptr;  // any other process on the bus
};

// Starts dbus-daemon (ended with this process), connects, sets m_connection,
// serv_unique_name and m_adapter ("/org/bluez/hci0") and starts the owner tracking.
// Aborts when the bus cannot be set up: a target without it would test nothing.
fuzz_bus& fuzz_bus_start();

// Forgets every listed object and the active device, and frees the interned paths, so that
// one input never sees the lists of another and memory stays flat over a long run.
void fuzz_reset_registry();

// Reads bytes off the front of a fuzz input.
struct fuzz_input {
    const uint8_t* data;
    size_t size;

    uint8_t take_byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
};

// A GVariant made from the rest of the input, never null; the caller owns the reference.
// First byte even: binary form: a type string up to the first '\n' (an invalid one becomes
// "v"), then serialised data of that type, read in its normal form whatever the bytes are.
// First byte odd: the rest is GVariant text; if it does not parse, the text itself as "s".
GVariant* fuzz_variant(fuzz_input& input);
