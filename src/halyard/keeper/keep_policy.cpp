#include "keeper/keep_policy.h"

#include <algorithm>

#include "bus/bus_error.h"
#include "common/identifiers.h"

const char* keep_class_name(keep_class value) {
    switch (value) {
    case keep_class::transient: return "transient";
    case keep_class::refused: return "refused";
    case keep_class::gone: return "gone";
    case keep_class::adapter_off: return "adapter-off";
    case keep_class::no_bluez: return "no-bluez";
    case keep_class::connected: return "connected";
    }
    // Each enumerator returns above, so only a value outside the enum gets here.
    return "refused";
}

keep_class keep_classify(const std::string& name, const std::string& message) {
    // BlueZ names the reason of a failed link in the message of org.bluez.Error.Failed.
    if (message.find("le-connection-abort-by-local") != std::string::npos ||
        message.find("br-connection-canceled") != std::string::npos)
        return keep_class::transient;
    switch (bus_error_from_name(name)) {
    case bus_error::in_progress:
    case bus_error::no_reply:
    case bus_error::bus_timeout:
    case bus_error::timed_out:
        return keep_class::transient;
    case bus_error::does_not_exist:
    case bus_error::unknown_object:
    case bus_error::unknown_method:
    case bus_error::unknown_interface:
        return keep_class::gone;
    case bus_error::not_ready:
        return keep_class::adapter_off;
    case bus_error::service_unknown:
    case bus_error::name_has_no_owner:
        return keep_class::no_bluez;
    case bus_error::already_connected:
        return keep_class::connected;
    default:
        return keep_class::refused;
    }
}

// Repeated transient failures give 250 ms, 500 ms, 1 s and so on to 32 s, then 60 s. A refusal
// after 250 ms gives 1 s, since doubling alone would stay below its first pause.
keep_time keep_next_spacing(keep_time spacing, keep_class failure) {
    keep_time first;
    switch (failure) {
    case keep_class::transient: first = KEEP_MIN_SPACING; break;
    case keep_class::refused: first = KEEP_REFUSED_SPACING; break;
    default: return spacing;
    }
    return std::min(std::max(spacing * 2, first), KEEP_MAX_SPACING);
}

keep_time keep_rate_window::next_allowed(keep_time now) const {
    if (starts_.size() < KEEP_ATTEMPTS_PER_SECOND) return now;
    // The front is the oldest of the last eight starts. With starts at 0.0, 0.1 up to 0.7 s, a
    // call at 0.8 s returns 1.0 s and a call at 1.3 s returns 1.3 s.
    return std::max(now, starts_.front() + KEEP_SECOND);
}

// Records without checking, so callers ask next_allowed first. Times must not go backwards, or the
// front would no longer be the oldest.
void keep_rate_window::note_start(keep_time now) {
    starts_.push_back(now);
    while (starts_.size() > KEEP_ATTEMPTS_PER_SECOND) starts_.pop_front();
}

bool keep_parse_address(const std::string& text, std::string* normal) {
    if (!bt_address_valid(text)) return false;
    *normal = bt_address_upper(text);
    return true;
}

bool keep_parse_uuid(const std::string& text, std::string* normal) {
    std::string full = bt_uuid_normalize(text);
    if (full.empty()) return false;
    *normal = std::move(full);
    return true;
}

// On failure the request may be partly filled and must not be used; the error is set only then.
bool keep_parse_arguments(const std::vector<std::string>& args, keep_request* request,
                          std::string* error) {
    *request = keep_request{};
    if (args.empty()) {
        *error = "a device address is needed";
        return false;
    }
    if (!keep_parse_address(args[0], &request->address)) {
        *error = "not a device address: " + args[0].substr(0, 40);
        return false;
    }
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--scan") {
            request->scan = true;
        } else if (args[i] == "--notify") {
            std::string uuid;
            // The bounds test comes first, so args[i + 1] is read only if it exists. In "--notify
            // --scan" the second word is taken as the UUID and fails.
            if (i + 1 >= args.size() || !keep_parse_uuid(args[i + 1], &uuid)) {
                *error = "--notify needs a UUID";
                return false;
            }
            // Steps over the UUID, which the loop would otherwise reject as an unknown option.
            ++i;
            // Compares normal forms, so "2a37" and "0x2A37" leave one entry; a repeat is no error.
            if (std::find(request->notify.begin(), request->notify.end(), uuid) == request->notify.end())
                request->notify.push_back(uuid);
        } else {
            *error = "unknown option of keep: " + args[i].substr(0, 40);
            return false;
        }
    }
    return true;
}
