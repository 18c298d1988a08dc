/* The benchmark's minimal warm GDBus client: it connects once, then times the same bus calls
 * that a halyard command makes, so each figure has a floor that is the simulated BlueZ alone.
 *   busclient getall PASSES   one GetAll(org.bluez.Device1) per device, PASSES times
 *   busclient set CALLS       Properties.Set Powered=true on the first adapter, CALLS times
 *   busclient gmo CALLS       GetManagedObjects, CALLS times after one (0: only that one)
 * Each prints the mean seconds of one pass or call.
 *   busclient exit            exits at once, before connecting: the start of a GIO program
 *   busclient idle SECONDS    connects, reads the object tree once and waits: the resident set of
 *                             a bare GDBus client
 *   busclient signals COUNT MEMBER  prints "ready" once subscribed to MEMBER (InterfacesAdded or
 *                             PropertiesChanged) from org.bluez, then the monotonic time in seconds
 *                             at which the COUNT-th one arrived */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GDBusConnection *connection;

static GVariant *call(const char *path, const char *iface, const char *method, GVariant *args) {
    g_autoptr(GError) error = NULL;
    GVariant *reply = g_dbus_connection_call_sync(connection, "org.bluez", path, iface, method,
                                                  args, NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL,
                                                  &error);
    if (!reply) {
        fprintf(stderr, "%s %s: %s\n", method, path, error->message);
        exit(1);
    }
    return reply;
}

/* Object paths that carry the interface, in the order GetManagedObjects lists them. */
static GPtrArray *paths_with(const char *wanted) {
    GPtrArray *paths = g_ptr_array_new_with_free_func(g_free);
    g_autoptr(GVariant) reply = call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", NULL);
    g_autoptr(GVariantIter) objects = NULL;
    g_variant_get(reply, "(a{oa{sa{sv}}})", &objects);
    const char *path;
    GVariantIter *interfaces;
    while (g_variant_iter_next(objects, "{&oa{sa{sv}}}", &path, &interfaces)) {
        const char *iface;
        GVariantIter *properties;
        while (g_variant_iter_next(interfaces, "{&sa{sv}}", &iface, &properties)) {
            if (strcmp(iface, wanted) == 0) g_ptr_array_add(paths, g_strdup(path));
            g_variant_iter_free(properties);
        }
        g_variant_iter_free(interfaces);
    }
    return paths;
}

static const char *text(GVariant *dict, const char *key, char **owned) {
    *owned = NULL;
    g_variant_lookup(dict, key, "s", owned);
    return *owned ? *owned : "(unknown)";
}

static gboolean flag(GVariant *dict, const char *key) {
    gboolean value = FALSE;
    g_variant_lookup(dict, key, "b", &value);
    return value;
}

/* The same calls and the same line per device as the daemon's listing. */
static void list_devices(GPtrArray *paths, FILE *out) {
    for (guint i = 0; i < paths->len; ++i) {
        g_autoptr(GVariant) reply = call(paths->pdata[i], "org.freedesktop.DBus.Properties", "GetAll",
                                         g_variant_new("(s)", "org.bluez.Device1"));
        g_autoptr(GVariant) dict = g_variant_get_child_value(reply, 0);
        char *address, *alias;
        fprintf(out, "Device %s %s %s %s\n", text(dict, "Address", &address), text(dict, "Alias", &alias),
                flag(dict, "Paired") ? "Paired: True" : "Paired: False",
                flag(dict, "Connected") ? "Connected: True" : "Connected: False");
        g_free(address);
        g_free(alias);
    }
}

static int signals_left;
static gint64 last_signal_at;

static void on_signal(GDBusConnection *conn, const char *sender, const char *path, const char *iface,
                      const char *member, GVariant *params, gpointer loop) {
    (void)conn, (void)sender, (void)path, (void)iface, (void)member, (void)params;
    if (--signals_left == 0) {
        last_signal_at = g_get_monotonic_time();
        g_main_loop_quit(loop);
    }
}

static int signals_main(int count, const char *member) {
    const char *iface = strcmp(member, "PropertiesChanged") == 0 ? "org.freedesktop.DBus.Properties"
                                                                  : "org.freedesktop.DBus.ObjectManager";
    g_autoptr(GMainLoop) loop = g_main_loop_new(NULL, FALSE);
    signals_left = count;
    g_dbus_connection_signal_subscribe(connection, "org.bluez", iface, member, NULL, NULL,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, loop, NULL);
    /* A round trip to the bus: the match rule is in place before we say so. */
    g_autoptr(GVariant) id = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetId", NULL, NULL,
                                                         G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
    printf("ready\n");
    fflush(stdout);
    g_main_loop_run(loop);
    printf("%.6f\n", (double)last_signal_at / 1e6);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3 && !(argc == 2 && strcmp(argv[1], "exit") == 0)) {
        fprintf(stderr, "usage: busclient getall|set|gmo COUNT\n");
        return 2;
    }
    /* The floor of starting any program linked with GIO: the loader and the libraries' own
     * initialisation, then exit. */
    if (strcmp(argv[1], "exit") == 0) return 0;
    const int count = atoi(argv[2]);
    g_autoptr(GError) error = NULL;
    connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!connection) {
        fprintf(stderr, "bus: %s\n", error->message);
        return 1;
    }
    FILE *out = fopen("/dev/null", "w");
    gint64 start = 0;
    if (strcmp(argv[1], "getall") == 0) {
        g_autoptr(GPtrArray) devices = paths_with("org.bluez.Device1");
        list_devices(devices, out); /* warm-up */
        start = g_get_monotonic_time();
        for (int i = 0; i < count; ++i) list_devices(devices, out);
        fprintf(stderr, "devices=%u\n", devices->len);
    } else if (strcmp(argv[1], "set") == 0) {
        g_autoptr(GPtrArray) adapters = paths_with("org.bluez.Adapter1");
        if (adapters->len == 0) return 1;
        const char *adapter = adapters->pdata[0];
        for (int warm = 0; warm < 2; ++warm) {
            if (warm == 1) start = g_get_monotonic_time();
            for (int i = 0; i < (warm ? count : 20); ++i) {
                g_autoptr(GVariant) reply = call(adapter, "org.freedesktop.DBus.Properties", "Set",
                                                 g_variant_new("(ssv)", "org.bluez.Adapter1", "Powered",
                                                               g_variant_new_boolean(TRUE)));
            }
        }
    } else if (strcmp(argv[1], "gmo") == 0) {
        g_autoptr(GVariant) warm = call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", NULL);
        start = g_get_monotonic_time();
        for (int i = 0; i < count; ++i) {
            g_autoptr(GVariant) reply = call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", NULL);
        }
    } else if (strcmp(argv[1], "signals") == 0 && argc > 3) {
        return signals_main(count, argv[3]);
    } else if (strcmp(argv[1], "idle") == 0) {
        g_autoptr(GPtrArray) adapters = paths_with("org.bluez.Adapter1");
        printf("ready\n");
        fflush(stdout);
        g_usleep((gulong)count * G_USEC_PER_SEC);
        return 0;
    } else {
        return 2;
    }
    printf("%.6f\n", count ? (double)(g_get_monotonic_time() - start) / 1e6 / count : 0.0);
    fclose(out);
    g_object_unref(connection);
    return 0;
}
