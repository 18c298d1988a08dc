/* A fast BlueZ stand-in for the benchmark (GDBus, C): one adapter /org/bluez/hci0 and N devices,
 * answering in microseconds so that the benchmark's figures show the client, not the stand-in.
 * The tests keep the simulated BlueZ in tests/fakebluez; this program only serves the calls the
 * benchmark makes:
 *   ObjectManager.GetManagedObjects on "/", InterfacesAdded/InterfacesRemoved from "/";
 *   Properties Get/GetAll/Set on the adapter (Adapter1) and the devices (Device1), with
 *   PropertiesChanged for every change, as BlueZ emits them;
 *   Adapter1.StartDiscovery/StopDiscovery/RemoveDevice, Device1.Connect/Disconnect.
 * A control interface (CONTROL_IFACE at CONTROL_PATH) makes the signals in bulk:
 *   AddDevices(u count)        announces that many new devices (InterfacesAdded each)
 *   RemoveDevices(u count)     removes the newest ones (InterfacesRemoved each)
 *   FlipConnected(u count)     flips Connected on the first `count` devices (PropertiesChanged each)
 *   Advertise(u count)         that many advertising reports, the devices in turn: PropertiesChanged
 *                              of RSSI and ManufacturerData (company 0x004c, 8 bytes), each new
 *   AdvertiseFrame(s uuid, q company, ay data)
 *                              later reports carry this frame instead, the RSSI still new in each:
 *                              ServiceData {uuid: data}, or with uuid "" ManufacturerData
 *                              {company: data}; an empty data goes back to the 8 bytes
 *   DeviceCount() -> u
 *   Probe(u n)                 emits PropertiesChanged of LEAdvertisingManager1 on the adapter with
 *                              HalyardProbe = n, which the daemon prints whole: once it is printed,
 *                              the daemon has handled every signal sent before
 *   GattTimes(s dest, o path, s method, u count) -> ad
 *                              calls `method` (ReadValue, or WriteValue with 20 bytes) of the
 *                              GattCharacteristic1 at dest/path `count` times, one after the
 *                              other as BlueZ forwards a remote client's requests, and returns
 *                              each call's seconds; on a thread of its own, so that the calls can
 *                              reach the stand-in itself
 * GattManager1.RegisterApplication/UnregisterApplication on the adapter are accepted (the tree
 * is not read), and FLOOR_CHARACTERISTIC answers ReadValue and WriteValue at once, with
 * FLOOR_VALUE_LENGTH bytes: the floor of a GattTimes run.
 * Each control call returns once its signals are queued on the connection, ahead of the reply.
 *
 *   fakebluez_fast [--devices N]     prints "ready" once it owns org.bluez, runs until SIGTERM
 */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Incoming method calls are caught by the filter on_message(), routed by method_call() to the
   property, control or object handlers, and turned from a struct outcome into a reply. The devices
   live in an ordered array and in a path index, which must change together. Two levels of cached
   dictionaries, one per device and one for the whole tree, are dropped when a listed value changes
   and rebuilt on the next read. main() fills the tables first, then installs the filter and
   requests the bus name last. GattTimes alone leaves this path, because its blocking calls need a
   thread of their own. */
#define ADAPTER_PATH "/org/bluez/hci0"
#define ADAPTER_IFACE "org.bluez.Adapter1"
#define DEVICE_IFACE "org.bluez.Device1"
#define ADV_MANAGER_IFACE "org.bluez.LEAdvertisingManager1"
#define PROPERTIES_IFACE "org.freedesktop.DBus.Properties"
#define OBJECT_MANAGER_IFACE "org.freedesktop.DBus.ObjectManager"
#define CONTROL_PATH "/io/halyard/BenchBluez"
#define CONTROL_IFACE "io.halyard.BenchBluez1"
#define GATT_MANAGER_IFACE "org.bluez.GattManager1"
#define CHARACTERISTIC_IFACE "org.bluez.GattCharacteristic1"
#define FLOOR_CHARACTERISTIC "/io/halyard/BenchBluez/characteristic"
#define FLOOR_VALUE_LENGTH 100

/* Parsed once into introspection and used as a table: all_properties() takes names and order from
   it, and Set takes the type and the write access. The values come from adapter_property() and
   device_property(), so a new property needs an entry here and a branch there. */
static const char INTROSPECTION[] =
    "<node>"
    " <interface name='" OBJECT_MANAGER_IFACE "'>"
    "  <method name='GetManagedObjects'><arg type='a{oa{sa{sv}}}' direction='out'/></method>"
    "  <signal name='InterfacesAdded'><arg type='o'/><arg type='a{sa{sv}}'/></signal>"
    "  <signal name='InterfacesRemoved'><arg type='o'/><arg type='as'/></signal>"
    " </interface>"
    " <interface name='" ADAPTER_IFACE "'>"
    "  <method name='StartDiscovery'/><method name='StopDiscovery'/>"
    "  <method name='RemoveDevice'><arg name='device' type='o' direction='in'/></method>"
    "  <property name='Address' type='s' access='read'/>"
    "  <property name='AddressType' type='s' access='read'/>"
    "  <property name='Name' type='s' access='read'/>"
    "  <property name='Alias' type='s' access='readwrite'/>"
    "  <property name='Class' type='u' access='read'/>"
    "  <property name='Powered' type='b' access='readwrite'/>"
    "  <property name='Discoverable' type='b' access='readwrite'/>"
    "  <property name='Pairable' type='b' access='readwrite'/>"
    "  <property name='PairableTimeout' type='u' access='readwrite'/>"
    "  <property name='DiscoverableTimeout' type='u' access='readwrite'/>"
    "  <property name='Discovering' type='b' access='read'/>"
    "  <property name='UUIDs' type='as' access='read'/>"
    "  <property name='Modalias' type='s' access='read'/>"
    " </interface>"
    " <interface name='" ADV_MANAGER_IFACE "'>"
    "  <property name='ActiveInstances' type='y' access='read'/>"
    "  <property name='SupportedInstances' type='y' access='read'/>"
    " </interface>"
    " <interface name='" DEVICE_IFACE "'>"
    "  <method name='Connect'/><method name='Disconnect'/>"
    "  <property name='Address' type='s' access='read'/>"
    "  <property name='AddressType' type='s' access='read'/>"
    "  <property name='Alias' type='s' access='readwrite'/>"
    "  <property name='Paired' type='b' access='read'/>"
    "  <property name='Trusted' type='b' access='readwrite'/>"
    "  <property name='Blocked' type='b' access='readwrite'/>"
    "  <property name='LegacyPairing' type='b' access='read'/>"
    "  <property name='Connected' type='b' access='read'/>"
    "  <property name='UUIDs' type='as' access='read'/>"
    "  <property name='Adapter' type='o' access='read'/>"
    "  <property name='ServicesResolved' type='b' access='read'/>"
    " </interface>"
    " <interface name='" CONTROL_IFACE "'>"
    "  <method name='AddDevices'><arg type='u' direction='in'/></method>"
    "  <method name='RemoveDevices'><arg type='u' direction='in'/></method>"
    "  <method name='FlipConnected'><arg type='u' direction='in'/></method>"
    "  <method name='Advertise'><arg type='u' direction='in'/></method>"
    "  <method name='DeviceCount'><arg type='u' direction='out'/></method>"
    "  <method name='Probe'><arg type='u' direction='in'/></method>"
    " </interface>"
    "</node>";

/* Created by add_device() and freed by remove_device(). The path inside it also serves as its key
   in by_path, so the index entry must go before the memory does. */
struct device {
    char path[64];
    /* Exactly 17 characters, such as AA:BB:00:00:01:02, and the terminator. */
    char address[18];
    char alias[18];
    gboolean paired, trusted, blocked, connected;
    GVariant *interfaces; /* a{sa{sv}} as GetManagedObjects lists it; null when stale */
};

/* Set before the filter is installed and not replaced afterwards. The GattTimes threads use it as
   well. */
static GDBusConnection *connection;
/* Kept for the whole run, since the lookups return pointers into it. */
static GDBusNodeInfo *introspection;
/* The order matters: FlipConnected and Advertise count from the front, RemoveDevices takes from
   the back. */
static GPtrArray *devices;      /* struct device*, in the order they were added */
static GHashTable *by_path;     /* path -> struct device* (borrowed) */
static guint next_device_index; /* addresses are never reused */
/* Holds the complete reply body, so repeated GetManagedObjects calls without a change between them
   cost no rebuilding. */
static GVariant *managed_objects_reply; /* cached (a{oa{sa{sv}}}); null when stale */

/* The flags not named in the initialiser start FALSE, so the adapter begins unpowered and not
   discovering, with a pairable timeout of 0. */
static struct {
    gboolean powered, discoverable, pairable, discovering;
    char alias[32];
    guint32 pairable_timeout, discoverable_timeout;
} adapter = {.alias = "fakebluez-hci0", .discoverable_timeout = 180};

/* ---- properties ---- */
static GVariant *adapter_property(const char *name) {
    if (!strcmp(name, "Address")) return g_variant_new_string("00:AA:01:00:00:00");
    if (!strcmp(name, "AddressType")) return g_variant_new_string("public");
    if (!strcmp(name, "Name")) return g_variant_new_string("fakebluez-hci0");
    if (!strcmp(name, "Alias")) return g_variant_new_string(adapter.alias);
    if (!strcmp(name, "Class")) return g_variant_new_uint32(0);
    if (!strcmp(name, "Powered")) return g_variant_new_boolean(adapter.powered);
    if (!strcmp(name, "Discoverable")) return g_variant_new_boolean(adapter.discoverable);
    if (!strcmp(name, "Pairable")) return g_variant_new_boolean(adapter.pairable);
    if (!strcmp(name, "PairableTimeout")) return g_variant_new_uint32(adapter.pairable_timeout);
    if (!strcmp(name, "DiscoverableTimeout")) return g_variant_new_uint32(adapter.discoverable_timeout);
    if (!strcmp(name, "Discovering")) return g_variant_new_boolean(adapter.discovering);
    /* A length of 0 makes an empty string array, and the null pointer is then not read. */
    if (!strcmp(name, "UUIDs")) return g_variant_new_strv(NULL, 0);
    if (!strcmp(name, "Modalias")) return g_variant_new_string("usb:v1D6Bp0246d0542");
    if (!strcmp(name, "ActiveInstances")) return g_variant_new_byte(0);
    if (!strcmp(name, "SupportedInstances")) return g_variant_new_byte(5);
    /* An unknown name is no error at this level: Get turns the null into InvalidArgs and
       all_properties() leaves the entry out. */
    return NULL;
}

/* The device counterpart of adapter_property(), with the same floating results and null for an
   unknown name. Values that no call can change are constants here rather than fields of the
   device. */
static GVariant *device_property(const struct device *d, const char *name) {
    if (!strcmp(name, "Address")) return g_variant_new_string(d->address);
    if (!strcmp(name, "AddressType")) return g_variant_new_string("public");
    if (!strcmp(name, "Alias")) return g_variant_new_string(d->alias);
    if (!strcmp(name, "Paired")) return g_variant_new_boolean(d->paired);
    if (!strcmp(name, "Trusted")) return g_variant_new_boolean(d->trusted);
    if (!strcmp(name, "Blocked")) return g_variant_new_boolean(d->blocked);
    if (!strcmp(name, "LegacyPairing")) return g_variant_new_boolean(FALSE);
    if (!strcmp(name, "Connected")) return g_variant_new_boolean(d->connected);
    if (!strcmp(name, "UUIDs")) return g_variant_new_strv(NULL, 0);
    if (!strcmp(name, "Adapter")) return g_variant_new_object_path(ADAPTER_PATH);
    if (!strcmp(name, "ServicesResolved")) return g_variant_new_boolean(FALSE);
    return NULL;
}

/* Every readable property of one interface as a{sv}, in declaration order. */
static GVariant *all_properties(const char *iface, const struct device *d) {
    GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(introspection, iface);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    /* The test of p itself covers an interface that declares no properties and so has no list. */
    for (GDBusPropertyInfo **p = info->properties; p && *p; ++p) {
        /* A null device selects the adapter's values, the same convention as in has_interface()
           and set_property(). */
        GVariant *value = d ? device_property(d, (*p)->name) : adapter_property((*p)->name);
        if (value) g_variant_builder_add(&builder, "{sv}", (*p)->name, value);
    }
    return g_variant_builder_end(&builder);
}

/* Builds the device's dictionary on first use and keeps it until changed() drops it. The result is
   borrowed from the device, so a caller that keeps it needs a reference of its own, which the
   variant containers here take for themselves. */
static GVariant *device_interfaces(struct device *d) {
    if (!d->interfaces) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sa{sv}}"));
        g_variant_builder_add(&builder, "{s@a{sv}}", DEVICE_IFACE, all_properties(DEVICE_IFACE, d));
        /* Sinking the floating reference makes the device the owner. Without it the first
           container to use the value would take it over and the cache would be left without a
           reference. */
        d->interfaces = g_variant_ref_sink(g_variant_builder_end(&builder));
    }
    return d->interfaces;
}

/* The common way out for a changed value: it drops the caches that hold the old value, then
   broadcasts PropertiesChanged. The new value must be stored before any later read rebuilds them.
   The floating value is consumed. */
static void changed(const char *path, const char *iface, const char *name, GVariant *value) {
    g_clear_pointer(&managed_objects_reply, g_variant_unref);
    struct device *d = g_hash_table_lookup(by_path, path);
    /* The adapter's path is not in by_path, so a change there drops the whole reply but keeps the
       dictionaries of the devices. */
    if (d) g_clear_pointer(&d->interfaces, g_variant_unref);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", name, value);
    /* The null destination makes it a broadcast, and the null for the last array gives an empty
       list of invalidated properties. */
    g_dbus_connection_emit_signal(connection, NULL, path, PROPERTIES_IFACE, "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", iface, &props, NULL), NULL);
}

/* Sets a boolean and emits PropertiesChanged when it changed, as BlueZ does. */
static void set_flag(const char *path, const char *iface, const char *name, gboolean *flag, gboolean value) {
    /* Any non-zero value becomes TRUE, so that the comparison below sees the truth value and not
       the number. */
    value = value ? TRUE : FALSE;
    /* Setting the current value again succeeds silently: no signal goes out and the caches stay
       valid. Repeated Set calls of Powered=true therefore measure the call alone after the first
       one. */
    if (*flag == value) return;
    *flag = value;
    changed(path, iface, name, g_variant_new_boolean(value));
}

/* Type and access were checked by the caller. */
static void set_property(const char *path, const char *iface, const char *name, GVariant *value,
                         struct device *d) {
    if (d) {
        if (!strcmp(name, "Trusted")) {
            set_flag(path, iface, name, &d->trusted, g_variant_get_boolean(value));
        } else if (!strcmp(name, "Blocked")) {
            set_flag(path, iface, name, &d->blocked, g_variant_get_boolean(value));
        } else if (!strcmp(name, "Alias")) {
            /* The field holds 17 bytes and the terminator, so a longer alias is cut. The signal
               carries the stored text, so it agrees with what a later Get returns. */
            g_strlcpy(d->alias, g_variant_get_string(value, NULL), sizeof d->alias);
            changed(path, iface, name, g_variant_new_string(d->alias));
        }
        /* A device path stops here, so the adapter's state below cannot be changed through it,
           although both have an Alias. */
        return;
    }
    if (!strcmp(name, "Powered")) {
        set_flag(path, iface, name, &adapter.powered, g_variant_get_boolean(value));
    } else if (!strcmp(name, "Discoverable")) {
        set_flag(path, iface, name, &adapter.discoverable, g_variant_get_boolean(value));
    } else if (!strcmp(name, "Pairable")) {
        set_flag(path, iface, name, &adapter.pairable, g_variant_get_boolean(value));
    } else if (!strcmp(name, "Alias")) {
        /* Cut to 31 bytes here, and again the stored text is what gets announced. Unlike the
           flags, an alias or a timeout is announced even when it is set to the value it already
           had. */
        g_strlcpy(adapter.alias, g_variant_get_string(value, NULL), sizeof adapter.alias);
        changed(path, iface, name, g_variant_new_string(adapter.alias));
    } else if (!strcmp(name, "PairableTimeout")) {
        adapter.pairable_timeout = g_variant_get_uint32(value);
        changed(path, iface, name, g_variant_new_uint32(adapter.pairable_timeout));
    } else if (!strcmp(name, "DiscoverableTimeout")) {
        adapter.discoverable_timeout = g_variant_get_uint32(value);
        changed(path, iface, name, g_variant_new_uint32(adapter.discoverable_timeout));
    }
}

/* ---- objects ---- */
static struct device *add_device(gboolean announce) {
    struct device *d = g_new0(struct device, 1);
    const guint n = next_device_index++;
    /* The index fills the last four bytes, highest first. Index 258 gives AA:BB:00:00:01:02, and
       the alias and the path below spell the same bytes with their own separators. */
    snprintf(d->address, sizeof d->address, "AA:BB:%02X:%02X:%02X:%02X", n >> 24 & 255, n >> 16 & 255,
             n >> 8 & 255, n & 255);
    snprintf(d->alias, sizeof d->alias, "AA-BB-%02X-%02X-%02X-%02X", n >> 24 & 255, n >> 16 & 255,
             n >> 8 & 255, n & 255);
    snprintf(d->path, sizeof d->path, ADAPTER_PATH "/dev_AA_BB_%02X_%02X_%02X_%02X", n >> 24 & 255,
             n >> 16 & 255, n >> 8 & 255, n & 255);
    /* Odd indexes are paired, so the devices alternate between unpaired and paired, starting with
       unpaired. */
    d->paired = n % 2;
    g_ptr_array_add(devices, d);
    /* The key is the string inside the device, not a copy, so the path must be written before this
       and stay unchanged while the entry exists. */
    g_hash_table_insert(by_path, d->path, d);
    g_clear_pointer(&managed_objects_reply, g_variant_unref);
    if (announce)
        g_dbus_connection_emit_signal(connection, NULL, "/", OBJECT_MANAGER_IFACE, "InterfacesAdded",
                                      g_variant_new("(o@a{sa{sv}})", d->path, device_interfaces(d)), NULL);
    return d;
}

/* Announces the removal, takes the device out of both tables and frees it. The pointer and its
   path are invalid for the caller afterwards. */
static void remove_device(struct device *d) {
    /* The null ends the list for the ^as format, which reads strings until it finds one. */
    const char *names[] = {DEVICE_IFACE, NULL};
    g_dbus_connection_emit_signal(connection, NULL, "/", OBJECT_MANAGER_IFACE, "InterfacesRemoved",
                                  g_variant_new("(o^as)", d->path, names), NULL);
    /* Must come before g_free(), because the table compares and hashes the key stored inside the
       device. */
    g_hash_table_remove(by_path, d->path);
    g_ptr_array_remove(devices, d); /* keeps the order of the others */
    /* Releases the device's own reference; a cached tree that contains the dictionary holds
       another one until it is dropped below. */
    g_clear_pointer(&d->interfaces, g_variant_unref);
    g_free(d);
    g_clear_pointer(&managed_objects_reply, g_variant_unref);
}

/* Assembles the adapter and then the devices in the order they were added, unless the last reply
   is still valid. */
static GVariant *managed_objects(void) {
    if (!managed_objects_reply) {
        GVariantBuilder objects;
        g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
        GVariantBuilder adapter_ifaces;
        g_variant_builder_init(&adapter_ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
        /* The null device asks all_properties() for the adapter's values. */
        g_variant_builder_add(&adapter_ifaces, "{s@a{sv}}", ADAPTER_IFACE, all_properties(ADAPTER_IFACE, NULL));
        g_variant_builder_add(&adapter_ifaces, "{s@a{sv}}", ADV_MANAGER_IFACE,
                              all_properties(ADV_MANAGER_IFACE, NULL));
        g_variant_builder_add(&objects, "{oa{sa{sv}}}", ADAPTER_PATH, &adapter_ifaces);
        for (guint i = 0; i < devices->len; ++i) {
            struct device *d = devices->pdata[i];
            /* Unchanged devices contribute their cached dictionary. After one Connected flip among
               1000 devices, one dictionary is built anew and 999 are reused. */
            g_variant_builder_add(&objects, "{o@a{sa{sv}}}", d->path, device_interfaces(d));
        }
        managed_objects_reply = g_variant_ref_sink(g_variant_new("(a{oa{sa{sv}}})", &objects));
    }
    return g_variant_ref(managed_objects_reply);
}

/* ---- calls ---- */
/* A call's outcome: a reply body (null for none) or a D-Bus error. */
struct outcome {
    /* Ignored when error_name is set. A reply without values leaves it null, and on_message() then
       sends an empty body. */
    GVariant *body;
    /* Decides the kind of reply: null means success. The strings are literals here, so nobody
       frees them. */
    const char *error_name;
    const char *error_message;
};

/* The plain success of methods that return no values, such as Set or Connect. */
static const struct outcome DONE = {NULL, NULL, NULL};

static struct outcome answer(GVariant *body) { return (struct outcome){body, NULL, NULL}; }

static struct outcome fail(const char *name, const char *message) { return (struct outcome){NULL, name, message}; }

static struct outcome invalid_args(void) {
    return fail("org.freedesktop.DBus.Error.InvalidArgs", "Invalid arguments in method call");
}

/* Checked before any g_variant_get(), whose format must fit the actual type. A message without
   arguments has a null body, which fails the check here. */
static gboolean has_type(GVariant *body, const char *type) {
    return body && g_variant_is_of_type(body, G_VARIANT_TYPE(type));
}

/* Whether `path` carries `iface`; *device is its device, or null for the adapter. */
static gboolean has_interface(const char *path, const char *iface, struct device **device) {
    *device = g_hash_table_lookup(by_path, path);
    if (*device) return !strcmp(iface, DEVICE_IFACE);
    if (!strcmp(path, ADAPTER_PATH))
        return !strcmp(iface, ADAPTER_IFACE) || !strcmp(iface, ADV_MANAGER_IFACE) ||
               !strcmp(iface, GATT_MANAGER_IFACE);
    return FALSE;
}

/* A member counts only together with its exact signature. An unknown member and a known one with
   the wrong arguments both fall through to InvalidArgs at the end. */
static struct outcome properties_call(const char *path, const char *member, GVariant *body) {
    const char *iface, *name;
    struct device *d;
    if (!strcmp(member, "GetAll") && has_type(body, "(s)")) {
        /* The & in the format borrows the string from the body, so it lives as long as the message
           and is not freed here. */
        g_variant_get(body, "(&s)", &iface);
        if (!has_interface(path, iface, &d)) return invalid_args();
        return answer(g_variant_new("(@a{sv})", all_properties(iface, d)));
    }
    if (!strcmp(member, "Get") && has_type(body, "(ss)")) {
        g_variant_get(body, "(&s&s)", &iface, &name);
        if (!has_interface(path, iface, &d)) return invalid_args();
        GVariant *value = d ? device_property(d, name) : adapter_property(name);
        return value ? answer(g_variant_new("(v)", value)) : invalid_args();
    }
    if (!strcmp(member, "Set") && has_type(body, "(ssv)")) {
        /* The v in the format hands out a new reference, unlike the borrowed strings, so this one
           is released on every return below. */
        g_autoptr(GVariant) value = NULL;
        g_variant_get(body, "(&s&sv)", &iface, &name, &value);
        if (!has_interface(path, iface, &d)) return invalid_args();
        GDBusPropertyInfo *info = g_dbus_interface_info_lookup_property(
            g_dbus_node_info_lookup_interface(introspection, iface), name);
        /* The type is settled before set_property() runs, so its typed getters can read the value
           without a check. A string for Powered, declared as b, ends here. */
        if (!info || !g_variant_is_of_type(value, G_VARIANT_TYPE(info->signature))) return invalid_args();
        /* Checked after existence and type, so setting Connected to a boolean gives
           PropertyReadOnly, but setting it to a string gives InvalidArgs. */
        if (!(info->flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE))
            return fail("org.freedesktop.DBus.Error.PropertyReadOnly", "Property is read-only");
        set_property(path, iface, name, value, d);
        return DONE;
    }
    return invalid_args();
}

/* Runs on across Advertise calls, so a second batch continues the numbering of the first. */
static guint32 reports;  /* advertising reports sent, for data that changes with each */
/* AdvertiseFrame's frame: null for the 8 bytes that change with each report. */
static GBytes *frame_data;
/* Set in the same step as frame_data, so it is not null whenever frame_data is set. An empty
   string selects ManufacturerData. */
static gchar *frame_uuid;
/* Matters only for a frame with an empty uuid. */
static guint16 frame_company;

/* Handles the members with other signatures first; the remaining ones share a single count
   argument. The loops queue their signals before returning, so the reply that on_message() sends
   comes after them. */
static struct outcome control_call(const char *member, GVariant *body) {
    if (!strcmp(member, "DeviceCount")) return answer(g_variant_new("(u)", devices->len));
    if (!strcmp(member, "AdvertiseFrame") && has_type(body, "(sqay)")) {
        const gchar *uuid;
        g_autoptr(GVariant) data = NULL;
        /* The uuid is borrowed and copied below, the company is written straight to its variable,
           and the @ay yields a reference that this function releases. */
        g_variant_get(body, "(&sq@ay)", &uuid, &frame_company, &data);
        g_clear_pointer(&frame_data, g_bytes_unref);
        g_free(frame_uuid);
        frame_uuid = g_strdup(uuid);
        /* The bytes keep the received data alive after the message has gone. For an empty array
           frame_data stays null, which brings back the changing 8 bytes. */
        if (g_variant_n_children(data)) frame_data = g_variant_get_data_as_bytes(data);
        return DONE;
    }
    /* All members below take one u, so a wrong signature is refused here before the name is looked
       at. */
    if (!has_type(body, "(u)")) return invalid_args();
    guint32 count;
    g_variant_get(body, "(u)", &count);
    if (!strcmp(member, "AddDevices")) {
        for (guint32 i = 0; i < count; ++i) add_device(TRUE);
    } else if (!strcmp(member, "RemoveDevices")) {
        /* Removes from the end and stops when none are left: a count of 10 with 3 devices removes
           3 and still succeeds. */
        for (guint32 i = 0; i < count && devices->len; ++i) remove_device(devices->pdata[devices->len - 1]);
    } else if (!strcmp(member, "FlipConnected")) {
        for (guint32 i = 0; i < count && i < devices->len; ++i) {
            struct device *d = devices->pdata[i];
            /* The new value is the opposite of the stored one, so set_flag() cannot skip it and
               one signal goes out per device. */
            set_flag(d->path, DEVICE_IFACE, "Connected", &d->connected, !d->connected);
        }
    } else if (!strcmp(member, "Advertise")) {
        for (guint32 i = 0; i < count && devices->len; ++i) {
            /* Goes round the devices, beginning with the first one in each call: 5 reports over 3
               devices go to 0, 1, 2, 0, 1. */
            struct device *d = devices->pdata[i % devices->len];
            const guint32 n = ++reports;
            /* The report number sits in bytes 2 to 5, highest byte first, so report 258 has 0, 0,
               1, 2 there and its data differs from that of the report before. */
            const guint8 data[8] = {0x02, 0x15, n >> 24 & 255, n >> 16 & 255, n >> 8 & 255, n & 255, 0xc5, 0x00};
            GVariantBuilder changes;
            g_variant_builder_init(&changes, G_VARIANT_TYPE_VARDICT);
            /* Walks from -41 down to -89 and back to -40 at every 50th report: n = 49 gives -89, n
               = 50 gives -40. */
            g_variant_builder_add(&changes, "{sv}", "RSSI", g_variant_new_int16((gint16)(-40 - (gint16)(n % 50))));
            GVariantBuilder entries;
            /* The order of the tests matters: frame_uuid is null until the first AdvertiseFrame,
               and frame_data is null then too. */
            if (frame_data && *frame_uuid) {
                g_variant_builder_init(&entries, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(&entries, "{sv}", frame_uuid,
                                      g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, frame_data, TRUE));
                g_variant_builder_add(&changes, "{sv}", "ServiceData", g_variant_builder_end(&entries));
            } else {
                /* ManufacturerData is keyed by a number, so its dictionary type differs from that
                   of ServiceData, whose keys are strings. */
                g_variant_builder_init(&entries, G_VARIANT_TYPE("a{qv}"));
                if (frame_data)
                    g_variant_builder_add(&entries, "{qv}", frame_company,
                                          g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, frame_data, TRUE));
                else
                    g_variant_builder_add(&entries, "{qv}", (guint16)0x004c,
                                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, sizeof data, 1));
                g_variant_builder_add(&changes, "{sv}", "ManufacturerData", g_variant_builder_end(&entries));
            }
            /* Sent directly and not through changed(): RSSI and the advertising data are not part
               of the listed properties, so the caches stay correct and a bulk run does not force
               the tree to be rebuilt. */
            g_dbus_connection_emit_signal(connection, NULL, d->path, PROPERTIES_IFACE, "PropertiesChanged",
                                          g_variant_new("(sa{sv}as)", DEVICE_IFACE, &changes, NULL), NULL);
        }
    } else if (!strcmp(member, "Probe")) {
        /* The number is only announced, not stored, so a later Get does not find it. changed()
           does not compare values, so a repeated number is sent again. */
        changed(ADAPTER_PATH, ADV_MANAGER_IFACE, "HalyardProbe", g_variant_new_uint32(count));
    } else {
        return fail("org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
    }
    return DONE;
}

/* Routes by interface and path, the special paths first and the adapter and devices last. What no
   branch accepts ends in UnknownMethod, so the caller gets an answer instead of waiting for its
   timeout. */
static struct outcome method_call(const char *path, const char *iface, const char *member, GVariant *body) {
    struct device *d;
    /* Taken for any path, as properties_call() itself checks that the object exists and carries
       the interface named in the arguments. */
    if (!strcmp(iface, PROPERTIES_IFACE)) return properties_call(path, member, body);
    if (!strcmp(iface, CONTROL_IFACE) && !strcmp(path, CONTROL_PATH)) return control_call(member, body);
    if (!strcmp(iface, OBJECT_MANAGER_IFACE) && !strcmp(path, "/") && !strcmp(member, "GetManagedObjects"))
        return answer(managed_objects());
    if (!strcmp(path, FLOOR_CHARACTERISTIC) && !strcmp(iface, CHARACTERISTIC_IFACE)) {
        /* Static storage starts as zeros, so the value is 100 zero bytes. The arguments of both
           methods are ignored. */
        static const guint8 value[FLOOR_VALUE_LENGTH];
        if (!strcmp(member, "ReadValue"))
            return answer(g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value,
                                                                           sizeof value, 1)));
        if (!strcmp(member, "WriteValue")) return DONE;
    }
    /* From here on a null d stands for the adapter, and the !d and d tests below keep the methods
       of the two kinds of object apart. */
    if (has_interface(path, iface, &d)) {
        if (!d && (!strcmp(member, "RegisterApplication") || !strcmp(member, "UnregisterApplication")))
            return DONE;
        if (!d && (!strcmp(member, "StartDiscovery") || !strcmp(member, "StopDiscovery"))) {
            /* The comparison yields TRUE for StartDiscovery and FALSE for StopDiscovery. Starting
               twice succeeds without a second signal. */
            set_flag(path, iface, "Discovering", &adapter.discovering, !strcmp(member, "StartDiscovery"));
            return DONE;
        }
        if (!d && !strcmp(member, "RemoveDevice") && has_type(body, "(o)")) {
            const char *device_path;
            g_variant_get(body, "(&o)", &device_path);
            /* Looked up in the table rather than trusted as given: the adapter's own path or an
               unknown one is answered with DoesNotExist. */
            struct device *found = g_hash_table_lookup(by_path, device_path);
            if (!found) return fail("org.bluez.Error.DoesNotExist", "Does Not Exist");
            remove_device(found);
            return DONE;
        }
        if (d && (!strcmp(member, "Connect") || !strcmp(member, "Disconnect"))) {
            /* The connection is made or dropped at once, and the signal is queued before the
               method's reply. Connecting a connected device succeeds silently. */
            set_flag(path, iface, "Connected", &d->connected, !strcmp(member, "Connect"));
            return DONE;
        }
    }
    return fail("org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
}

/* GattTimes: the calls, then the reply to the control call; the message is owned. */
static gpointer gatt_times(gpointer data) {
    GDBusMessage *message = data;
    const char *dest, *path, *method;
    guint32 count;
    /* The signature was checked by on_message(). The strings are borrowed from the message, so it
       has to be kept until the last use of them. */
    g_variant_get(g_dbus_message_get_body(message), "(&s&o&su)", &dest, &path, &method, &count);
    /* Any other method name gets the arguments of a read, a single options dictionary. */
    const gboolean write = !strcmp(method, "WriteValue");
    static const guint8 written[20];
    GVariantBuilder times;
    g_variant_builder_init(&times, G_VARIANT_TYPE("ad"));
    g_autoptr(GError) error = NULL;
    /* The first failed call ends the series, and the whole control call then fails instead of
       returning a shorter list. */
    for (guint32 i = 0; i < count && !error; ++i) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "device",
                              g_variant_new_object_path(ADAPTER_PATH "/dev_11_22_33_44_55_66"));
        g_variant_builder_add(&options, "{sv}", "offset", g_variant_new_uint16(0));
        /* The builder is consumed here whichever form is chosen, so the options are built afresh
           for each call. */
        GVariant *args = write ? g_variant_new("(@aya{sv})",
                                               g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, written,
                                                                         sizeof written, 1),
                                               &options)
                               : g_variant_new("(a{sv})", &options);
        /* Started after the arguments are built, so the figure covers the call and its reply but
           not their preparation. */
        const gint64 started = g_get_monotonic_time();
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            connection, dest, path, CHARACTERISTIC_IFACE, method, args, NULL, G_DBUS_CALL_FLAGS_NONE,
            10000, NULL, &error);
        /* The clock counts microseconds, so a call of 250 gives 0.00025 seconds. */
        if (reply) g_variant_builder_add(&times, "d", (g_get_monotonic_time() - started) / 1e6);
    }
    g_autoptr(GDBusMessage) reply =
        error ? g_dbus_message_new_method_error_literal(message, "org.bluez.Error.Failed", error->message)
              : g_dbus_message_new_method_reply(message);
    /* A builder that was not ended into a variant has to be cleared to release what it has
       gathered. */
    if (error)
        g_variant_builder_clear(&times);
    else
        g_dbus_message_set_body(reply, g_variant_new("(ad)", &times));
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, NULL);
    /* The reference was handed over by on_message(). Releasing it comes last, since the reply is
       made from it and the strings point into it. */
    g_object_unref(message);
    return NULL;
}

/* Every call is answered here, in GDBus's message thread, as it arrives: a dispatch through the
 * main context would add two thread wake-ups to each call, which on a virtual machine cost more
 * than the call itself. All state is touched by this thread only. */
static GDBusMessage *on_message(GDBusConnection *conn, GDBusMessage *message, gboolean incoming, gpointer unused) {
    (void)unused;
    /* The filter also sees outgoing messages, as well as replies and signals. They are passed on
       untouched, among them the replies that gatt_times() waits for. */
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char *path = g_dbus_message_get_path(message);
    const char *iface = g_dbus_message_get_interface(message);
    const char *member = g_dbus_message_get_member(message);
    /* Peer and Introspectable calls stay with GDBus. */
    if (!path || !iface || !member || !strcmp(iface, "org.freedesktop.DBus.Peer") ||
        !strcmp(iface, "org.freedesktop.DBus.Introspectable"))
        return message;
    /* The signature is part of the test, so gatt_times() can unpack the body without checking. A
       GattTimes call with other arguments goes on to control_call() and gets an error there. */
    if (!strcmp(path, CONTROL_PATH) && !strcmp(iface, CONTROL_IFACE) && !strcmp(member, "GattTimes") &&
        has_type(g_dbus_message_get_body(message), "(sosu)")) {
        /* The message now belongs to the new thread, so it is not released here. Dropping the
           thread handle does not stop the thread, it only gives up the chance to join it. */
        g_thread_unref(g_thread_new("gatt-times", gatt_times, message));
        /* A null result tells GDBus that the message was consumed, so it does no further handling
           of its own. */
        return NULL;
    }
    const struct outcome outcome = method_call(path, iface, member, g_dbus_message_get_body(message));
    g_autoptr(GVariant) body = outcome.body ? g_variant_ref_sink(outcome.body) : NULL;
    /* The call has been carried out either way; the flag only suppresses the reply. */
    if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
        g_autoptr(GDBusMessage) reply =
            outcome.error_name
                ? g_dbus_message_new_method_error_literal(message, outcome.error_name, outcome.error_message)
                : g_dbus_message_new_method_reply(message);
        if (body) g_dbus_message_set_body(reply, body);
        /* Queued on the same connection after the signals that method_call() emitted, which gives
           a client the signals before the reply. */
        g_dbus_connection_send_message(conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, NULL);
    }
    /* A filter that does not return the message must release it. */
    g_object_unref(message);
    return NULL;
}

/* Ends the main loop, after which main() returns 0. The source removes itself, as one request to
   stop is enough. */
static gboolean quit(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

/* Prepares the state while no other thread uses it, then opens it to calls in a fixed order:
   tables, filter, signal handlers, bus name, "ready". */
int main(int argc, char **argv) {
    guint count = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--devices") && i + 1 < argc) {
            count = (guint)strtoul(argv[++i], NULL, 10);
        } else {
            fprintf(stderr, "usage: fakebluez_fast [--devices N]\n");
            return 2;
        }
    }
    g_autoptr(GError) error = NULL;
    connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!connection) {
        fprintf(stderr, "fakebluez_fast: bus: %s\n", error->message);
        return 1;
    }
    /* Needed before the first call arrives, because every property listing and every Set looks its
       interface up in it. */
    introspection = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
    g_assert_no_error(error);
    /* Neither container has a free function, so taking a device out leaves its memory alone and
       remove_device() frees it explicitly. */
    devices = g_ptr_array_new();
    by_path = g_hash_table_new(g_str_hash, g_str_equal);
    for (guint i = 0; i < count; ++i) add_device(FALSE);
    /* From here on the message thread may read and change the tables without a lock, so main()
       must not touch them any more. */
    g_dbus_connection_add_filter(connection, on_message, NULL, NULL);

    /* Before "ready": a caller may stop the stand-in as soon as it reads that line. */
    g_autoptr(GMainLoop) loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);

    /* The name last: a client that sees it finds every object in place. */
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.bluez", 4 /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    /* Stays 0 when the call fails, so a bus error and a name owned by someone else meet in the one
       check below. The error, if set, tells them apart in the message. */
    guint32 result = 0;
    if (reply) g_variant_get(reply, "(u)", &result);
    if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
        fprintf(stderr, "fakebluez_fast: org.bluez not owned (%s)\n", error ? error->message : "taken");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    /* The loop only waits for the stop signals; method calls are answered by the filter outside
       it. */
    g_main_loop_run(loop);
    return 0;
}
