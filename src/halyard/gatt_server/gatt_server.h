// The daemon's own GATT application: its records, the commands on them, the handlers of the
// exported objects.
#pragma once

#include <gio/gio.h>
#include <mutex>
#include <string>
#include <vector>

#include "bus/reregistration.h"
#include "common/result_codes.h"

struct gatt_file_ask;  // gatt_file.h

struct gatt_desc_info {
    gchar* desc_path;
    guint desc_id;  // export registration; 0 once unexported
    gchar* desc_uuid;
    guint8* desc_value;  // value_length bytes, no terminator
    gchar** desc_flags;  // owned, null-terminated
    gint32 value_length;
    // A tree from a GATT file: values of any length up to 512 bytes, read and written whole
    // or from an offset. Without one, values stay one byte and writes are cut to it.
    gboolean whole_value;
    const gchar* char_uuid;  // of the characteristic it belongs to, borrowed
    const gchar* serv_uuid;  // of the service, borrowed
    // Reads or writes held for a script; borrowed from the GATT file, which outlives every
    // record. Null: every access is answered from the record.
    const gatt_file_ask* ask;
};

struct gatt_char_info {
    gchar* char_path;
    guint char_id;  // export registration; 0 once unexported
    gchar* char_uuid;
    guint8* char_value;  // value_length bytes, no terminator
    gchar** char_flags;  // owned, null-terminated
    gint32 value_length;
    GList* desc_data;  // owned gatt_desc_info, in the order added
    gboolean is_notifying;
    gboolean whole_value;  // as for a descriptor
    const gchar* serv_uuid;  // of the service it belongs to, borrowed
    const gatt_file_ask* ask;  // as for a descriptor
};

struct gatt_service_info {
    gchar* serv_path;
    guint serv_id;  // export registration
    gchar* serv_uuid;
    GList* char_data;  // owned gatt_char_info, in the order added
    gboolean is_svc_primary;
};

// A local attribute found by UUID; object_path is borrowed from its record.
struct service_path {
    gboolean char_flag;  // true for a characteristic, false for a descriptor or no match
    const gchar* object_path;
};

// The local services and every record under them. The listener thread builds and frees them
// while the main loop's handlers read and write them, so every access, and every use of a
// pointer that a lookup below returns, happens with gatt_records_mutex held. The mutex is
// never held across a bus call that waits for the main loop.
extern std::mutex gatt_records_mutex;
extern GList* gatt_services;  // owned gatt_service_info, in the order added

// Commands (rows "gatt-service", "gatt-service-unregister" and "ble-service-write" to
// "indicate-send").
int gatt_service(GDBusConnection* conn);
int gatt_service_unregister(GDBusConnection* conn);
int service_read(GDBusConnection* conn, const char* uuid);
int service_write(GDBusConnection* conn, const char* uuid, const char* value_in);
// Writes exactly `length` bytes (scripting protocol).
int service_write_bytes(GDBusConnection* conn, const char* uuid, const guint8* bytes, gsize length);
int notify_send(GDBusConnection* conn, const char* char_uuid, const char* value_in,
                gboolean indicate_flag);
// Sends exactly `length` bytes (scripting protocol); for the demonstration service its one
// byte becomes bytes[0].
int notify_send_bytes(GDBusConnection* conn, const char* char_uuid, const guint8* bytes,
                      gsize length, gboolean indicate_flag);
// "value-set [SERVICE/]CHAR VALUE" (scripting protocol): stores the value and sends it to
// every subscriber; with none it is stored for the next read, and that is a success too.
int value_set(GDBusConnection* conn, const char* char_address, const guint8* bytes, gsize length);

// Re-registration with a new owner of "org.bluez" (bus/reregistration.h): the application is
// pending while it is in place here but not registered with `owner`.
bool gatt_application_pending(const std::string& owner);
reregistration gatt_application_reregister(GDBusConnection* conn, const std::string& owner);
// Start-up, before the main loop runs: adds the application's step.
void gatt_application_reregistration_subscribe();

// True while the application is in place and registered with the current owner of
// "org.bluez": a further "gatt-service" has nothing to do. Under the command turn.
bool gatt_application_registered();

// Called with a characteristic's service and characteristic UUID and its new value whenever a
// remote write, value-set or notify-send stored one; without any lock held, on the thread that
// stored it (the main loop for a remote write). Set at start-up, before the main loop runs.
using gatt_value_listener = void (*)(const std::string& service_uuid, const std::string& char_uuid,
                                     const std::vector<guint8>& value);
void gatt_value_subscribe(gatt_value_listener listener);
void gatt_value_stored(const gatt_char_info* characteristic);  // the caller holds gatt_records_mutex
void gatt_value_announce();  // after the lock is released: hands what was stored on

// True when at least one local service exists (checked at shutdown).
bool gatt_services_exist();

// Building blocks of gatt_service.
gboolean gatt_register_objmanager(GDBusConnection* conn, const char* path);
gboolean gatt_add_service(GDBusConnection* conn, const char* uuid, gchar** service_path_out);
gboolean gatt_add_characteristic(GDBusConnection* conn, const char* service_path,
                                 const char* char_uuid, gchar** char_path_out);
gboolean gatt_add_descriptor(GDBusConnection* conn, const char* char_path, const char* desc_uuid);
gboolean gatt_registerApplication(GDBusConnection* conn, const char* path);

// Teardown: list-iteration functions (record, connection) and the record destructors.
void gatt_characteristic_free(gpointer data, gpointer user_data);
void gatt_descriptor_free(gpointer data, gpointer user_data);
void free_gatt_service_info(gatt_service_info* info);
void free_gatt_char_info(gatt_char_info* info);
void free_gatt_desc_info(gatt_desc_info* info);

// Lookups; the caller holds gatt_records_mutex for as long as it uses the result.
gatt_service_info* find_service_from_service(const char* serv_path);
gatt_char_info* gatt_find_char_from_path(const char* char_path);
gatt_desc_info* gatt_find_desc_from_path(const char* desc_path);
service_path gatt_find_path_from_uuid(const char* uuid);
gatt_char_info* gatt_find_char_from_uuid(const char* uuid);

// The attribute a local command names. Without a GATT file: the lookups above (exact UUIDs).
// With one: a UUID in any form, SERVICE/CHARACTERISTIC or SERVICE/CHARACTERISTIC/DESCRIPTOR;
// a bare UUID that more than one service holds is ambiguous, and `choices` lists the
// SERVICE/CHARACTERISTIC forms that pick one. object_path is borrowed, as above.
struct gatt_address_match {
    enum class outcome { none, found, ambiguous };
    outcome result = outcome::none;
    gboolean char_flag = FALSE;
    const gchar* object_path = nullptr;
    std::string choices;
};
gatt_address_match gatt_resolve_address(const char* address, bool characteristics_only);

// Handlers of the exported objects; they run in the main loop.
void gatt_manager_method_call(GDBusConnection* conn, const gchar* sender, const gchar* object_path,
                              const gchar* interface_name, const gchar* method_name,
                              GVariant* parameters, GDBusMethodInvocation* invocation,
                              gpointer user_data);
void gatt_char_method_call(GDBusConnection* conn, const gchar* sender, const gchar* object_path,
                           const gchar* interface_name, const gchar* method_name,
                           GVariant* parameters, GDBusMethodInvocation* invocation,
                           gpointer user_data);
void gatt_descriptor_method_call(GDBusConnection* conn, const gchar* sender,
                                 const gchar* object_path, const gchar* interface_name,
                                 const gchar* method_name, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer user_data);

// Pure pieces, exposed for the unit tests.
// "%s/dev_%s/service%d" with every ':' of the address replaced by '_'.
gchar* gatt_service_object_path(const char* adapter_path, const char* address, int number);
// The byte notify-send sends for a value text: the low 8 bits of the decimal number the text
// starts with (optional blanks, optional sign, digits), or 0 when it starts with no number.
guint8 notify_value_byte(const char* value_in);
// True when `sender` may drive the daemon's exported GATT objects and advertisement: the
// current owner of "org.bluez" or the daemon itself.
bool gatt_sender_allowed(const gchar* sender);

// Shared by the handlers of the exported objects, so that every call is answered exactly once.
// Answers AccessDenied to a sender that gatt_sender_allowed refuses; returns true if it did.
bool gatt_refuse_foreign_sender(const gchar* sender, const gchar* object_path,
                                GDBusMethodInvocation* invocation);
// Answers a call that the object does not serve with a D-Bus error.
void gatt_answer_unserved(GDBusMethodInvocation* invocation, const gchar* interface_name,
                          const gchar* method_name);
