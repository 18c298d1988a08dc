// A read's own echo: BlueZ changes a characteristic's Value when ble-read reads it, as it does
// for a notification. The notifications' state and the reads in flight tell the two apart, so
// that a read is told by its read event alone.
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bus/bus.h"
#include "bus/sparse_table.h"
#include "events/daemon_events.h"
#include "events/daemon_events_internal.h"
#include "events/event_hub.h"

namespace {

std::mutex read_echo_mutex;
// The characteristics whose notifications are on, as BlueZ says (Notifying): a change of their
// Value is a notification; BlueZ changes Value on a read too, which is no notification.
std::unordered_set<std::string> notifying_characteristics;  // under read_echo_mutex

// The reads of ble-read in flight or just answered, per characteristic: the Value change that
// the read itself causes is told by the read event alone. BlueZ may signal the change before
// or after its reply, so a read counts while it runs and its value for a moment after.
struct own_read {
    int in_flight = 0;
    std::string value;
    gint64 until_us = 0;
};
std::unordered_map<std::string, own_read> own_reads;  // under read_echo_mutex
constexpr gint64 OWN_READ_AFTER_US = 2 * G_USEC_PER_SEC;

}  // namespace

void read_echo_set_notifying(const gchar* path, bool on) {
    std::lock_guard lock(read_echo_mutex);
    if (on)
        notifying_characteristics.insert(path);
    else if (notifying_characteristics.erase(path))
        shrink_when_sparse(notifying_characteristics);
}

// True when a Value change of `path` to `bytes` is a notification.
bool read_echo_is_notification(const gchar* path, GVariant* bytes) {
    std::lock_guard lock(read_echo_mutex);
    if (!notifying_characteristics.count(path)) return false;
    auto read = own_reads.find(path);
    if (read == own_reads.end()) return true;
    if (read->second.in_flight > 0) return false;
    gsize length = 0;
    const void* data = g_variant_is_of_type(bytes, G_VARIANT_TYPE_BYTESTRING)
                           ? g_variant_get_fixed_array(bytes, &length, 1)
                           : nullptr;
    const bool ours = g_get_monotonic_time() < read->second.until_us &&
                      read->second.value == std::string(static_cast<const char*>(data), data ? length : 0);
    own_reads.erase(read);  // one change per read
    return !ours;
}

void read_echo_forget(const gchar* path) {
    std::lock_guard lock(read_echo_mutex);
    if (notifying_characteristics.erase(path)) shrink_when_sparse(notifying_characteristics);
    own_reads.erase(path);
}

void read_echo_forget_all() {
    std::lock_guard lock(read_echo_mutex);
    std::unordered_set<std::string>().swap(notifying_characteristics);
    std::unordered_map<std::string, own_read>().swap(own_reads);
}

void events_read_started(const gchar* path) {
    std::lock_guard lock(read_echo_mutex);
    ++own_reads[path].in_flight;
}

void events_value_read(const gchar* path, const gchar* interface, GVariant* reply) {
    const bool bytes = reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(ay)"));
    g_autoptr(GVariant) value = bytes ? g_variant_get_child_value(reply, 0) : nullptr;
    {
        std::lock_guard lock(read_echo_mutex);
        auto read = own_reads.find(path);
        if (read != own_reads.end() && --read->second.in_flight <= 0) {
            read->second.in_flight = 0;
            if (!value) {
                own_reads.erase(read);
            } else {
                gsize length = 0;
                const void* data = g_variant_get_fixed_array(value, &length, 1);
                read->second.value.assign(static_cast<const char*>(data), data ? length : 0);
                read->second.until_us = g_get_monotonic_time() + OWN_READ_AFTER_US;
            }
        }
    }
    if (!event_hub_active() || !value) return;
    event e("read");
    e.text("address", event_or_null(event_address_of(path))).text("path", path);
    e.text("uuid", event_or_null(event_uuid_of(path)));
    e.text("attribute", g_strcmp0(interface, DESCRIPTOR_IFACE) == 0 ? "descriptor" : "characteristic");
    event_add_bytes(e, "value", value);
    event_publish(std::move(e));
}
