// One of the daemon's bus-signal handlers (chosen at build time by FUZZ_HANDLER) fed parameters
// of any shape and type, from the owner of "org.bluez", from the daemon itself, from a stranger
// or from no sender. An input is a sequence of signals separated by "\n--\n", so one input can
// list an object, change it and remove it again.
//
// Each signal: one byte choosing the sender, one byte choosing the object path, then the
// parameters in the form fuzz_variant reads. A path byte with its top bit set sends that one
// signal to interface_add instead, so that the other handlers find listed objects to act on.
#include <cstdint>
#include <cstring>
#include <gio/gio.h>

#include "bus/bus_state.h"
#include "bus/registry.h"
#include "fuzz_bus.h"

#ifndef FUZZ_HANDLER
#error "FUZZ_HANDLER names the handler under test"
#endif
#ifndef FUZZ_HANDLER_USES_BUS
#define FUZZ_HANDLER_USES_BUS 0
#endif

namespace {

constexpr const char* SEPARATOR = "\n--\n";
constexpr size_t SEPARATOR_LENGTH = 4;
constexpr int MAX_SIGNALS = 16;

const char* const object_paths[] = {
    "/",
    "/org/bluez/hci0",
    "/org/bluez/hci0/dev_00_11_22_33_44_55",
    "/org/bluez/hci0/dev_00_11_22_33_44_55/service0001/char0002",
    "/org/bluez/hci0/dev_00_11_22_33_44_55/service0001/char0002/desc0003",
    "/org/bluez/hci1",
};

constexpr const char* signal_interface = FUZZ_HANDLER_USES_BUS ? "org.freedesktop.DBus.Properties"
                                                               : "org.freedesktop.DBus.ObjectManager";

void deliver(fuzz_bus& bus, fuzz_input input) {
    const uint8_t sender_choice = input.take_byte();
    const uint8_t path_choice = input.take_byte();
    const gchar* sender = nullptr;
    switch (sender_choice % 4) {
        case 0: sender = g_dbus_connection_get_unique_name(bus.bluez); break;
        case 1: sender = serv_unique_name; break;
        case 2: sender = g_dbus_connection_get_unique_name(bus.stranger); break;
        default: break;
    }
    const gchar* path = object_paths[(path_choice & 0x7f) % G_N_ELEMENTS(object_paths)];
    g_autoptr(GVariant) parameters = fuzz_variant(input);
    if (path_choice & 0x80) {
        interface_add(nullptr, sender, path, "org.freedesktop.DBus.ObjectManager",
                      "InterfacesAdded", parameters, nullptr);
        return;
    }
    // Only a handler that calls the bus gets the connection: the others must not need one.
    FUZZ_HANDLER(FUZZ_HANDLER_USES_BUS ? bus.daemon : nullptr, sender, path, signal_interface,
                 "Signal", parameters, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_bus_start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_bus& bus = fuzz_bus_start();
    const uint8_t* end = data + size;
    for (int count = 0; count < MAX_SIGNALS && data <= end; ++count) {
        const uint8_t* next = static_cast<const uint8_t*>(
            memmem(data, static_cast<size_t>(end - data), SEPARATOR, SEPARATOR_LENGTH));
        const uint8_t* stop = next ? next : end;
        deliver(bus, fuzz_input{data, static_cast<size_t>(stop - data)});
        if (!next) break;
        data = next + SEPARATOR_LENGTH;
    }
    fuzz_reset_registry();
    return 0;
}
