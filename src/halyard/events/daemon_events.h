// The daemon's events: what its parts see (BlueZ's signals, the GATT client's reads, calls on
// the daemon's own GATT objects, the advertisement, the Serial Port connections), turned into
// events for the hub. Each hook is one call at the place where the part already knows what
// happened; every hook returns at once when nobody watches.
#pragma once

#include <cstddef>
#include <bluetooth/bluetooth.h>
#include <cstdint>
#include <gio/gio.h>
#include <string>

// Every kind of event the daemon publishes. A watch request may name only these, or a prefix
// ending in '*' that some of them start with: a misspelt kind is refused, not waited for.
// A part that publishes a new kind adds it here.
inline constexpr const char* EVENT_KINDS[] = {
    "adapter-changed", "device-added", "device-removed", "device-changed", "connected",
    "disconnected", "notify", "notify-state", "read", "server-read", "server-write", "server-write-refused",
    "server-read-request", "server-write-request", "server-request-ended",
    "server-connected", "server-disconnected", "server-indication-confirmed",
    "server-indication-lost",
    "server-subscribed", "server-unsubscribed", "server-notification", "server-indication",
    "advertisement-registered", "advertisement-released", "bluez-gone", "bluez-back",
    "bluez-reregistered", "spp-connected", "spp-disconnected", "spp-data", "spp-transfer-started",
    "spp-transfer-progress", "spp-transfer-finished",
    "agent-request", "agent-request-expired", "agent-cancelled", "agent-answered", "agent-display",
    "agent-released",
    "keep-attempt", "keep-connected", "advert", "battery", "adapter-missing",
    "board-applied", "board-drift", "connect-waiting",
};

// Whether discovery runs with duplicate reports on (scan on --duplicates): then every
// advertising report is an "advert" event, not only one that changed the device's data.
void scan_set_reports_duplicates(bool on);
bool scan_reports_duplicates();

// Start-up, before the main loop runs: the event producers of BlueZ's signals subscribe to the
// registry's checked signals and to the changes of BlueZ's owner.
void events_subscribe();

// Start-up: learns the device addresses and attribute UUIDs of BlueZ's objects (no events).
void events_objects_scanned(GVariant* managed_objects);
// InterfacesAdded / InterfacesRemoved of BlueZ: "device-added", "device-removed".
// `parameters` are the signal's: "(oa{sa{sv}})" and "(oas)".
void events_interfaces_added(GVariant* parameters);
void events_interfaces_removed(GVariant* parameters);
// BlueZ's PropertiesChanged "(sa{sv}as)" on `path`: "adapter-changed", "device-changed"
// (with "connected" and "disconnected"), "notify" and "notify-state".
void events_properties_changed(const gchar* path, GVariant* parameters);
// A remote attribute's value read by ble-read: started before ReadValue, then its "(ay)" reply
// (null when the read failed). "read" is published; the Value change that BlueZ signals for
// the read is then no "notify".
void events_read_started(const gchar* path);
void events_value_read(const gchar* path, const gchar* interface, GVariant* reply);

// The daemon's own GATT objects. `parameters` are those of the call: "(a{sv})" for a read,
// "(aya{sv})" for a write; `sender` tells a remote client's call (through BlueZ) from the
// daemon's own.
// `service_uuid` and, for a descriptor, `characteristic_uuid` name where the attribute sits.
void events_server_read(const gchar* sender, const gchar* path, const gchar* uuid,
                        GVariant* parameters, const gchar* service_uuid = nullptr,
                        const gchar* characteristic_uuid = nullptr);
void events_server_write(const gchar* sender, const gchar* path, const gchar* uuid,
                         GVariant* parameters, const gchar* service_uuid = nullptr,
                         const gchar* characteristic_uuid = nullptr);
// A write the daemon refused (offset or length outside the value): "server-write-refused"
// with the D-Bus error it answered, the ATT error BlueZ makes of it and why.
struct server_refusal {
    const char* error_name;
    const char* reason;
    int att_code;
};
void events_server_write_refused(const gchar* sender, const gchar* path, const gchar* uuid,
                                 GVariant* parameters, const server_refusal& refusal,
                                 const gchar* service_uuid = nullptr,
                                 const gchar* characteristic_uuid = nullptr);
// A remote client's call on the daemon's own attributes with `options` (a{sv}): the first from
// a central gives "server-connected" (with the MTU when BlueZ gives one); BlueZ's Connected
// false of that device, or its removal, gives "server-disconnected".
void events_server_access(const gchar* sender, GVariant* options);
// An indication's end: BlueZ's Confirm ("server-indication-confirmed", `elapsed_us` since it
// was sent, -1 when no indication was waiting) or none within the ATT time-out
// ("server-indication-lost").
void events_server_indication_end(const gchar* path, const gchar* uuid, const gchar* service_uuid,
                                  bool confirmed, int64_t elapsed_us);
// A read or write held for a script: "server-read-request" / "server-write-request".
// `parameters` are the call's.
struct server_request {
    uint64_t id = 0;
    bool read = true;
    const char* service_uuid = nullptr;
    const char* characteristic_uuid = nullptr;  // a descriptor's characteristic
    int timeout_ms = 0;
};
void events_server_request(const gchar* path, const gchar* uuid, GVariant* parameters,
                           const server_request& request);
// How a held request (or one answered by the default at once, `id` 0) ended:
// "server-request-ended". `att_code` -1 when it was no refusal.
struct server_request_end {
    uint64_t id = 0;
    bool read = true;
    const char* by = nullptr;      // "reply" or "default"
    const char* why = nullptr;     // "answered", "expired", "no watcher"
    const char* answer = nullptr;  // "value", "accept", "reject"
    const char* error_word = nullptr;
    int att_code = -1;
};
void events_server_request_ended(const gchar* path, const gchar* uuid, const server_request_end& end);
void events_server_subscription(const gchar* path, const gchar* uuid, bool started,
                                const gchar* service_uuid = nullptr);
void events_server_sent(const gchar* path, const gchar* uuid, GVariant* value, bool indication);
void events_advertisement(const gchar* path, bool registered);

// "org.bluez" changed hands: "bluez-gone" for an owner that left, "bluez-back" for a new one.
void events_bluez_owner(const gchar* old_owner, const gchar* new_owner);
// A piece registered again with a new owner of "org.bluez" ("bluez-reregistered"): `what` is
// "gatt-application", "advertisement", "spp-record", or "object-list" when the owner's objects
// could not be had; `ok` false for a refusal, `detail` its reason or what changed (may be
// empty), `elapsed_us` the time since the owner took the name, `adapter` the adapter path in use.
void events_bluez_reregistered(const char* what, const std::string& owner, bool ok,
                               const std::string& detail, gint64 elapsed_us, const gchar* adapter);

// The adapter the daemon drives (`wanted`: what --adapter named, null for the first one) is not
// among `owner`'s objects: the daemon waits for it ("adapter-missing").
void events_adapter_missing(const char* wanted, const std::string& owner);

// Serial Port. `server` names the side: the connection the server accepted, or the client's.
void events_spp_opened(bool server, const bdaddr_t* peer);

// Lives for the run of one reader: reports the data it receives and, when it goes (the peer
// closed, or the reader was ended from this side), the connection's close.
class spp_reader_events {
public:
    explicit spp_reader_events(bool server);
    ~spp_reader_events();
    spp_reader_events(const spp_reader_events&) = delete;
    spp_reader_events& operator=(const spp_reader_events&) = delete;
    void received(const void* data, size_t length);
    void peer_closed() { by_peer_ = true; }

private:
    bool server_;
    bool by_peer_ = false;
    std::string address_;
};

// Lives for one file transfer: started, progress every 64 KiB, finished (ok once done() ran).
class spp_transfer_events {
public:
    spp_transfer_events(const char* path, long long size);
    ~spp_transfer_events();
    spp_transfer_events(const spp_transfer_events&) = delete;
    spp_transfer_events& operator=(const spp_transfer_events&) = delete;
    void sent(size_t length);
    void done() { ok_ = true; }

private:
    long long size_;
    long long sent_ = 0;
    gint64 started_;
    bool ok_ = false;
};

inline constexpr long long SPP_PROGRESS_STEP = 64 * 1024;
