// The handlers of the daemon's exported GATT application and advertisement
// (gatt_manager_method_call, gatt_char_method_call, gatt_descriptor_method_call,
// gatt_advertise_method_call and the service's handler), reached the way a peer reaches them:
// method calls over the private bus, from the owner of "org.bluez" or from a stranger, with
// any object, interface, method name and parameters. Every call must be answered.
//
// An input is a sequence of records separated by "\n--\n". A record: a byte choosing the
// caller, one the object, one the interface, one the method, then the parameters in the form
// fuzz_variant reads (wrapped in a tuple when they are not one). A caller byte of 0xf0 or more
// instead runs a local command while the objects are exported: write, notify, indicate, or
// take the application down and export it again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "advertising/gatt_advertise.h"
#include "fuzz_bus.h"
#include "gatt_server/gatt_server.h"

namespace {

constexpr const char* SEPARATOR = "\n--\n";
constexpr size_t SEPARATOR_LENGTH = 4;
constexpr int MAX_RECORDS = 16;
// Far below the 25 s default: a handler that never answers is found without waiting for it.
constexpr int CALL_TIMEOUT_MS = 10000;

const char* const interfaces[] = {
    "org.bluez.GattCharacteristic1", "org.bluez.GattDescriptor1", "org.bluez.GattService1",
    "org.freedesktop.DBus.ObjectManager", "org.bluez.LEAdvertisement1",
    "org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable", "org.example.Other",
};
const char* const methods[] = {
    "ReadValue", "WriteValue", "StartNotify", "StopNotify", "IndicateConfirm",
    "GetManagedObjects", "GetAll", "Get", "Set", "Release", "Introspect", "Other",
};
const char* const uuids[] = {
    "00002a06-0000-1000-8000-00805f9b34fb", "00002afa-0000-1000-8000-00805f9b34fb",
    "8260c653-1a54-426b-9e36-e84c238bc669", "00000000-1a54-426b-9e36-e84c238bc669",
    "00001802-0000-1000-8000-00805f9b34fb", "not-a-uuid",
};

std::vector<std::string> exported_paths() {
    std::vector<std::string> paths = {"/", "/org/bluez/advertising", "/org/bluez/hci0"};
    std::lock_guard lock(gatt_records_mutex);
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        paths.emplace_back(service->serv_path);
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            paths.emplace_back(characteristic->char_path);
            for (GList* d = characteristic->desc_data; d; d = d->next)
                paths.emplace_back(static_cast<gatt_desc_info*>(d->data)->desc_path);
        }
    }
    return paths;
}

void export_application(fuzz_bus& bus) {
    gatt_service(bus.daemon);
    gatt_advertise(bus.daemon, "on");
}

void run_local_command(fuzz_bus& bus, uint8_t choice, fuzz_input& input) {
    const char* uuid = uuids[input.take_byte() % G_N_ELEMENTS(uuids)];
    const std::string value(reinterpret_cast<const char*>(input.data), input.size);
    switch (choice % 5) {
        case 0: service_write(bus.daemon, uuid, value.c_str()); break;
        case 1: notify_send(bus.daemon, uuid, value.c_str(), FALSE); break;
        case 2: notify_send(bus.daemon, uuid, value.c_str(), TRUE); break;
        case 3: service_read(bus.daemon, uuid); break;
        default:
            gatt_advertise(bus.daemon, "off");
            gatt_service_unregister(bus.daemon);
            export_application(bus);
            break;
    }
}

void call(fuzz_bus& bus, fuzz_input input) {
    const uint8_t caller = input.take_byte();
    if (caller >= 0xf0) {
        run_local_command(bus, caller, input);
        return;
    }
    const std::vector<std::string> paths = exported_paths();
    const std::string path = paths[input.take_byte() % paths.size()];
    const char* interface = interfaces[input.take_byte() % G_N_ELEMENTS(interfaces)];
    const char* method = methods[input.take_byte() % G_N_ELEMENTS(methods)];
    g_autoptr(GVariant) value = fuzz_variant(input);
    g_autoptr(GVariant) parameters = g_variant_ref_sink(
        g_variant_is_of_type(value, G_VARIANT_TYPE_TUPLE) ? value
                                                          : g_variant_new_tuple(&value, 1));
    // What cannot be a D-Bus message body never leaves the sender: not a daemon input.
    const gchar* signature = g_variant_get_type_string(parameters);
    if (strlen(signature) > 255 + 2 || strchr(signature, 'm')) return;
    GDBusConnection* from = caller % 2 ? bus.stranger : bus.bluez;

    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        from, g_dbus_connection_get_unique_name(bus.daemon), path.c_str(), interface, method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
    if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        fprintf(stderr, "unanswered call: %s %s.%s%s\n", path.c_str(), interface, method,
                g_variant_get_type_string(parameters));
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    export_application(fuzz_bus_start());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_bus& bus = fuzz_bus_start();
    const uint8_t* end = data + size;
    for (int count = 0; count < MAX_RECORDS && data <= end; ++count) {
        const uint8_t* next = static_cast<const uint8_t*>(
            memmem(data, static_cast<size_t>(end - data), SEPARATOR, SEPARATOR_LENGTH));
        const uint8_t* stop = next ? next : end;
        call(bus, fuzz_input{data, static_cast<size_t>(stop - data)});
        if (!next) break;
        data = next + SEPARATOR_LENGTH;
    }
    return 0;
}
