#include "api/api_scan.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "api/api_reply.h"
#include "bus/bus.h"
#include "bus/bus_state.h"
#include "common/identifiers.h"
#include "common/result_codes.h"
#include "device/btctl.h"
#include "events/daemon_events.h"

namespace {

constexpr int MAX_SCAN_SECONDS = 86400;

bool whole_number(const std::string& text, long min, long max, long* value) {
    if (text.empty() || text.size() > 8) return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = strtol(text.c_str(), &end, 10);
    if (errno || *end != '\0' || parsed < min || parsed > max) return false;
    *value = parsed;
    return true;
}

GVariant* filter_variant(const scan_filter& filter) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    if (!filter.uuids.empty()) {
        GVariantBuilder uuids;
        g_variant_builder_init(&uuids, G_VARIANT_TYPE_STRING_ARRAY);
        for (const std::string& uuid : filter.uuids) g_variant_builder_add(&uuids, "s", uuid.c_str());
        g_variant_builder_add(&properties, "{sv}", "UUIDs", g_variant_builder_end(&uuids));
    }
    if (filter.has_rssi) g_variant_builder_add(&properties, "{sv}", "RSSI", g_variant_new_int16(filter.rssi));
    if (filter.has_pathloss)
        g_variant_builder_add(&properties, "{sv}", "Pathloss", g_variant_new_uint16(filter.pathloss));
    if (!filter.transport.empty())
        g_variant_builder_add(&properties, "{sv}", "Transport", g_variant_new_string(filter.transport.c_str()));
    // BlueZ reports duplicates unless told otherwise; "changes only" is asked for explicitly.
    g_variant_builder_add(&properties, "{sv}", "DuplicateData", g_variant_new_boolean(filter.duplicates));
    return g_variant_new("(a{sv})", &properties);
}

// The filter the daemon set with BlueZ, and the --for timer that belongs to it. A timer
// carries the generation it was started for: a later scan on or off makes it a no-op. The
// commands run one at a time (the command turn); the timer runs in the main loop and holds no
// lock, as the commands hold none across their bus calls.
std::atomic<bool> filter_set{false};
std::atomic<unsigned> scan_generation{0};

GVariant* empty_filter() { return g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)); }

void ended_call_done(GObject* source, GAsyncResult* result, gpointer what) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) g_print("scan: %s failed: %s\n", static_cast<const char*>(what), error ? error->message : "no reply");
}

// The end of "scan on --for": in the main loop, so the calls go out without a wait.
gboolean scan_time_over(gpointer data) {
    const auto generation = static_cast<unsigned>(GPOINTER_TO_UINT(data));
    if (generation != scan_generation.load()) return G_SOURCE_REMOVE;
    const gchar* adapter = m_adapter.load();
    g_print("scan: the scan time is over, discovery stops\n");
    if (adapter) {
        g_dbus_connection_call(m_connection, BLUEZ_BUS_NAME, adapter, ADAPTER_IFACE, "StopDiscovery", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, ended_call_done,
                               const_cast<char*>("StopDiscovery"));
        if (filter_set)
            g_dbus_connection_call(m_connection, BLUEZ_BUS_NAME, adapter, ADAPTER_IFACE, "SetDiscoveryFilter",
                                   empty_filter(), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                   ended_call_done, const_cast<char*>("SetDiscoveryFilter"));
    }
    filter_set = false;
    scan_set_reports_duplicates(false);
    return G_SOURCE_REMOVE;
}

int refuse(const std::string& reason) {
    g_print("scan: refused: %s\n", reason.c_str());
    if (reply_sink* sink = reply_active()) sink->message(reason.c_str());
    return VELMAR_BLUETOOTH_PARAM_ERR;
}

// Sets (or clears, with an empty filter) the daemon's filter; false after the failure line.
bool set_filter(GVariant* parameters, bool clearing) {
    g_autoptr(GError) error = nullptr;
    const gchar* adapter = m_adapter.load();
    g_autoptr(GVariant) owned = g_variant_ref_sink(parameters);
    g_autoptr(GVariant) reply = nullptr;
    if (adapter)
        // Not floating: the call takes its own reference and gives it back.
        reply = bluez_call(m_connection, adapter, ADAPTER_IFACE, "SetDiscoveryFilter", owned, &error);
    if (!reply) {
        g_print("failed to %s the discovery filter: %s\n", clearing ? "clear" : "set",
                error ? error->message : adapter ? "no reply" : "adapter not known yet");
        return false;
    }
    return true;
}

}  // namespace

bool scan_full_uuid(const std::string& text, std::string* uuid) {
    // bt_uuid_expand hands any text that is no UUID back as it is: only the 128-bit form it
    // gives for a UUID passes.
    *uuid = bt_uuid_expand(text);
    if (uuid->size() != 36) return false;
    for (size_t i = 0; i < uuid->size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = (*uuid)[i];
        if (dash ? c != '-' : !(g_ascii_isdigit(c) || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool scan_parse_filter(const std::vector<std::string>& words, scan_filter* filter, std::string* error) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool takes_value = word == "--uuid" || word == "--rssi" || word == "--pathloss" ||
                                 word == "--transport" || word == "--for";
        if (word == "--duplicates") {
            filter->duplicates = true;
            continue;
        }
        if (!takes_value) {
            *error = "scan on takes --uuid, --rssi, --pathloss, --transport, --duplicates and --for, not " +
                     word.substr(0, 64);
            return false;
        }
        if (i + 1 >= words.size()) {
            *error = word + " needs a value";
            return false;
        }
        const std::string& value = words[++i];
        long number = 0;
        if (word == "--uuid") {
            std::string uuid;
            if (!scan_full_uuid(value, &uuid)) {
                *error = "not a UUID: " + value.substr(0, 64);
                return false;
            }
            filter->uuids.push_back(uuid);
        } else if (word == "--rssi") {
            if (filter->has_rssi || !whole_number(value, -127, 20, &number)) {
                *error = filter->has_rssi ? "--rssi given twice" : "--rssi takes dBm from -127 to 20, not " + value.substr(0, 64);
                return false;
            }
            filter->has_rssi = true;
            filter->rssi = static_cast<int16_t>(number);
        } else if (word == "--pathloss") {
            if (filter->has_pathloss || !whole_number(value, 0, 137, &number)) {
                *error = filter->has_pathloss ? "--pathloss given twice" : "--pathloss takes dB from 0 to 137, not " + value.substr(0, 64);
                return false;
            }
            filter->has_pathloss = true;
            filter->pathloss = static_cast<uint16_t>(number);
        } else if (word == "--transport") {
            if (!filter->transport.empty() || (value != "le" && value != "bredr" && value != "auto")) {
                *error = !filter->transport.empty() ? "--transport given twice"
                                                    : "--transport takes le, bredr or auto, not " + value.substr(0, 64);
                return false;
            }
            filter->transport = value;
        } else {
            if (filter->seconds || !whole_number(value, 1, MAX_SCAN_SECONDS, &number)) {
                *error = filter->seconds ? "--for given twice" : "--for takes whole seconds from 1 to 86400, not " + value.substr(0, 64);
                return false;
            }
            filter->seconds = static_cast<int>(number);
        }
    }
    // BlueZ takes one threshold or the other, never both.
    if (filter->has_rssi && filter->has_pathloss) {
        *error = "--rssi and --pathloss do not go together";
        return false;
    }
    return true;
}

int api_scan(const api_request& request) {
    const std::string state = request.args.empty() ? "" : request.args[0];
    if (state != "on" || request.args.size() == 1) {
        if (request.args.size() > 1) return refuse("scan " + state.substr(0, 8) + " takes no options");
        // Plain "scan on" and "scan off": the command socket's body, and off clears the filter.
        if (state == "on" || state == "off") ++scan_generation;
        const int code = btctl_scan(m_connection, request.args.empty() ? nullptr : state.c_str());
        if (state == "off") {
            scan_set_reports_duplicates(false);
            if (code == VELMAR_BLUETOOTH_SUCCESS && filter_set && set_filter(empty_filter(), true)) filter_set = false;
        }
        return code;
    }
    scan_filter filter;
    std::string error;
    if (!scan_parse_filter({request.args.begin() + 1, request.args.end()}, &filter, &error)) return refuse(error);

    const unsigned generation = ++scan_generation;
    if (!set_filter(filter_variant(filter), false)) return VELMAR_BLUETOOTH_UNKNOW_ERR;
    filter_set = true;
    scan_set_reports_duplicates(filter.duplicates);
    const int code = btctl_scan(m_connection, "on");
    // BlueZ answers InProgress when this daemon already discovers: the new filter applies then.
    if (code != VELMAR_BLUETOOTH_SUCCESS) return code;
    if (filter.seconds) {
        g_print("scan: discovery stops after %d s\n", filter.seconds);
        // Not a seconds timer: GLib rounds those to a whole second and may end one early.
        g_timeout_add(static_cast<guint>(filter.seconds) * 1000u, scan_time_over, GUINT_TO_POINTER(generation));
    }
    return code;
}
