/*
 * Sets up the private bus that the fuzz targets talk over and builds the values they send.
 * fuzz_bus_start spawns a dbus-daemon, opens three connections to it, and has one of them own
 * "org.bluez" and answer calls from a thread of its own. It then fills the daemon's globals, makes
 * its subscriptions on the second connection and, as the last step, runs the default main loop in
 * another thread. The order matters: the simulated BlueZ must be answering before daemon code can
 * call it. Between inputs, fuzz_reset_registry empties the shared lists, while fuzz_variant turns
 * raw bytes into a GVariant.
 */
#include "fuzz_bus.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "advertising/gatt_advertise.h"
#include "agent/agent.h"
#include "bus/bus.h"
#include "bus/bus_state.h"
#include "bus/registry.h"
#include "core/halyard.h"
#include "core/reregister.h"
#include "events/daemon_events.h"
#include "gatt_server/gatt_server.h"
#include "spp/spp.h"

namespace {

constexpr const char* BUS_CONFIG = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// Accepts a null error for failures that carry no GError, and then prints "failed". Aborting makes
// the fuzzer stop at once instead of running inputs against a half-built bus.
[[noreturn]] void die(const char* what, const GError* error) {
    fprintf(stderr, "fuzz bus: %s: %s\n", what, error ? error->message : "failed");
    abort();
}

// Runs in the child between fork and exec; the setting survives the exec. The kernel ties it to
// the thread that forked, so the first fuzz_bus_start call belongs on a thread that lives as long
// as the fuzzer.
void end_with_parent(gpointer) {
    // The bus must not outlive a fuzzer that ends on a crash report (the spawn does not
    // double-fork, so the parent is the fuzzer itself).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

gchar* start_dbus_daemon() {
    g_autoptr(GError) error = nullptr;
    g_autofree gchar* config_path = nullptr;
    const int config_fd = g_file_open_tmp("halyard-fuzz-bus-XXXXXX.conf", &config_path, &error);
    if (config_fd < 0) die("config file", error);
    // Only the name is needed from here on, since the contents are written by path.
    close(config_fd);
    if (!g_file_set_contents(config_path, BUS_CONFIG, -1, &error)) die("config file", error);

    g_autofree gchar* config_arg = g_strdup_printf("--config-file=%s", config_path);
    // --nofork keeps the daemon the direct child that end_with_parent was applied to. Descriptor 1
    // is the pipe read below through out_fd.
    const gchar* argv[] = {"dbus-daemon", "--nofork", "--print-address=1", config_arg, nullptr};
    GPid pid;
    int out_fd = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL |
                                                           G_SPAWN_DO_NOT_REAP_CHILD),
                                  end_with_parent,
                                  nullptr, &pid, nullptr, &out_fd, nullptr, &error))
        die("dbus-daemon", error);
    // The first line is the address; once it is printed the bus listens.
    GString* address = g_string_new(nullptr);
    // End of file also ends the loop, so a daemon that dies before printing leaves the text empty
    // and is caught by the length check.
    char c;
    while (read(out_fd, &c, 1) == 1 && c != '\n') g_string_append_c(address, c);
    close(out_fd);
    // The daemon has parsed its configuration by the time it prints an address, so the file can
    // go.
    unlink(config_path);
    if (address->len == 0) die("dbus-daemon printed no address", nullptr);
    // FALSE frees only the GString wrapper; the characters pass to the caller, who frees them.
    return g_string_free(address, FALSE);
}

GDBusConnection* connect(const gchar* address) {
    g_autoptr(GError) error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn) die("connect", error);
    // A lost bus then shows up as failing calls and does not end the process by itself.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    return conn;
}

// The simulated BlueZ of the fuzzers answers at once, so no daemon code waits for the bus
// time-out: registrations succeed, a property read gives a text (the adapter's address and
// alias are texts), every other call fails the way BlueZ fails a call it cannot serve.
void answer_with_error(GDBusConnection*, const gchar*, const gchar*, const gchar* interface_name,
                       const gchar* method_name, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer) {
    if (g_str_has_prefix(method_name, "Register") || g_str_has_prefix(method_name, "Unregister")) {
        // A null value is sent as an empty reply body.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(interface_name, "org.freedesktop.DBus.Properties") == 0 &&
               g_strcmp0(method_name, "Get") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
        // "&s" borrows the string from parameters, so nothing is freed here. The type check above
        // must come first, because g_variant_get needs a value of exactly this shape.
        const gchar* name;
        g_variant_get(parameters, "(&s&s)", nullptr, &name);
        // Get of "Address" gives the fixed address; "Alias" or another name, even one that is not
        // a text in BlueZ, gives "fuzz".
        const gchar* text = g_strcmp0(name, "Address") == 0 ? "00:11:22:33:44:55" : "fuzz";
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(v)", g_variant_new_string(text)));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed",
                                                   method_name);
    }
}

const GDBusInterfaceVTable error_vtable = {answer_with_error, nullptr, nullptr, {}};

gchar** no_children(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    // A list holding just its null terminator, allocated because GDBus frees it.
    return g_new0(gchar*, 1);
}

GDBusInterfaceInfo** no_interfaces(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   gpointer) {
    return nullptr;  // dispatch every interface
}

const GDBusInterfaceVTable* every_interface(GDBusConnection*, const gchar*, const gchar*,
                                            const gchar*, const gchar*, gpointer* user_data,
                                            gpointer) {
    *user_data = nullptr;
    return &error_vtable;
}

const GDBusSubtreeVTable error_subtree = {no_children, no_interfaces, every_interface, {}};

// Handshake between fuzz_bus_start and bluez_thread. The flag is read and written under the lock,
// so a signal sent before the wait begins is not lost and a spurious wake-up does no harm.
struct bluez_thread_start {
    GDBusConnection* conn;
    GMutex lock;
    GCond registered;
    bool done = false;
};

// Serves the simulated BlueZ on a context of its own: a daemon handler that calls BlueZ from
// the main loop is answered without needing that loop.
void* bluez_thread(void* arg) {
    auto* start = static_cast<bluez_thread_start*>(arg);
    GMainContext* context = g_main_context_new();
    // Must precede the registration: GDBus delivers an object's calls to the context that was the
    // thread default when it was registered.
    g_main_context_push_thread_default(context);
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_register_subtree(start->conn, "/", &error_subtree,
                                            G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                            nullptr, nullptr, &error))
        die("register the simulated BlueZ", error);
    g_mutex_lock(&start->lock);
    start->done = true;
    g_cond_signal(&start->registered);
    g_mutex_unlock(&start->lock);
    // Nothing quits this loop. Calls that arrive before it runs stay queued on the context.
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
    return nullptr;
}

void* main_loop_thread(void*) {
    g_main_loop_run(m_main_loop);
    return nullptr;
}

}  // namespace

fuzz_bus& fuzz_bus_start() {
    static fuzz_bus* bus = nullptr;
    if (bus) return *bus;
    bus = new fuzz_bus;

    g_autofree gchar* address = start_dbus_daemon();
    bus->daemon = connect(address);
    bus->bluez = connect(address);
    bus->stranger = connect(address);

    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        bus->bluez, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", BLUEZ_BUS_NAME, 4u /* do not queue */), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!owned) die("own org.bluez", error);

    static bluez_thread_start start{bus->bluez, {}, {}, false};
    pthread_t thread;
    pthread_create(&thread, nullptr, bluez_thread, &start);
    g_mutex_lock(&start.lock);
    while (!start.done) g_cond_wait(&start.registered, &start.lock);
    g_mutex_unlock(&start.lock);

    // Set before the subscriptions below, which are given no connection as an argument.
    m_connection = bus->daemon;
    serv_unique_name = g_strdup(g_dbus_connection_get_unique_name(bus->daemon));
    m_adapter = g_strdup("/org/bluez/hci0");
    events_subscribe();
    gatt_application_reregistration_subscribe();
    gatt_advertisement_reregistration_subscribe();
    spp_record_reregistration_subscribe();
    agent_reregistration_subscribe();
    registry_observer reregistration;
    reregistration.adapter_announced = reregister_adapter_announced;
    registry_subscribe(reregistration);
    bluez_owner_watch(bus->daemon);
    // No main loop is running yet, so the owner has to be known as soon as bluez_owner_watch
    // returns.
    if (!sender_is_bluez(g_dbus_connection_get_unique_name(bus->bluez)))
        die("the daemon does not see the simulated BlueZ as owner of org.bluez", nullptr);

    // The null context is the default one, where the subscriptions made on this thread deliver
    // their signals. Starting its thread last keeps handlers from running during the setup.
    m_main_loop = g_main_loop_new(nullptr, FALSE);
    pthread_create(&thread, nullptr, main_loop_thread, nullptr);
    return *bus;
}

void fuzz_reset_registry() {
    m_devlist.clear();
    m_gatt_servlist.clear();
    m_gatt_charlist.clear();
    m_gatt_desclist.clear();
    // Held apart from the lists, so clearing them would leave it set.
    m_active_device = path_ref();
}

GVariant* fuzz_variant(fuzz_input& input) {
    // An empty input yields 0 and so takes the binary form, ending as a "v" with no data.
    const bool text = input.take_byte() & 1;
    if (text) {
        // The copy stops at the first NUL, so bytes after it play no part in the text form.
        g_autofree gchar* raw = g_strndup(reinterpret_cast<const gchar*>(input.data), input.size);
        // The parser warns on strings that are not UTF-8; the bus never carries such strings.
        g_autofree gchar* valid = g_utf8_make_valid(raw, -1);
        // g_variant_parse gives a reference that is not floating.
        if (GVariant* parsed = g_variant_parse(nullptr, valid, nullptr, nullptr, nullptr))
            return parsed;
        return g_variant_ref_sink(g_variant_new_string(valid));
    }

    // Example: after the first byte, "ay", a newline and the bytes 1 and 2 give type_length 2; 3
    // of the 5 bytes are consumed and the value is the array [1, 2]. Without a newline the length
    // is 0 and all bytes remain data.
    const uint8_t* newline = static_cast<const uint8_t*>(memchr(input.data, '\n', input.size));
    const size_t type_length = newline ? static_cast<size_t>(newline - input.data) : 0;
    g_autofree gchar* type_string = g_strndup(reinterpret_cast<const gchar*>(input.data), type_length);
    if (newline) {
        input.size -= type_length + 1;
        input.data = newline + 1;
    }
    // Validity is tested first because G_VARIANT_TYPE requires a valid string. An indefinite type
    // such as "a*" is valid but cannot be the type of a value. The rejected type line stays
    // consumed.
    if (type_length > 64 || !g_variant_type_string_is_valid(type_string) ||
        !g_variant_type_is_definite(G_VARIANT_TYPE(type_string))) {
        g_free(type_string);
        type_string = g_strdup("v");
    }
    // GBytes copies into malloc'd memory, which is aligned for every GVariant type.
    g_autoptr(GBytes) bytes = g_bytes_new(input.data, input.size);
    // FALSE says the bytes may not be in normal form, so the call below checks them and puts
    // defaults where they do not fit: three bytes read as "u" become 0.
    g_autoptr(GVariant) raw = g_variant_ref_sink(
        g_variant_new_from_bytes(G_VARIANT_TYPE(type_string), bytes, FALSE));
    return g_variant_get_normal_form(raw);  // a full reference, not floating
}
