#include "keeper/keep_policy.h"

#include <algorithm>
#include <cctype>

#include "bus/bus_error.h"

const char* keep_class_name(keep_class value) {
    switch (value) {
    case keep_class::transient: return "transient";
    case keep_class::refused: return "refused";
    case keep_class::gone: return "gone";
    case keep_class::adapter_off: return "adapter-off";
    case keep_class::no_bluez: return "no-bluez";
    case keep_class::connected: return "connected";
    }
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
    return std::max(now, starts_.front() + KEEP_SECOND);
}

void keep_rate_window::note_start(keep_time now) {
    starts_.push_back(now);
    while (starts_.size() > KEEP_ATTEMPTS_PER_SECOND) starts_.pop_front();
}

namespace {

bool hex_digits(const std::string& text, size_t from, size_t count) {
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

std::string with_case(std::string text, bool upper) {
    for (char& c : text)
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

bool keep_parse_address(const std::string& text, std::string* normal) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < 17; i += 3) {
        if (!hex_digits(text, i, 2)) return false;
        if (i + 2 < 17 && text[i + 2] != ':') return false;
    }
    *normal = with_case(text, true);
    return true;
}

bool keep_parse_uuid(const std::string& text, std::string* normal) {
    static const char base[] = "-0000-1000-8000-00805f9b34fb";
    std::string digits = text;
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits = digits.substr(2);
    if ((digits.size() == 4 || digits.size() == 8) && hex_digits(digits, 0, digits.size())) {
        *normal = with_case(std::string(8 - digits.size(), '0') + digits + base, false);
        return true;
    }
    if (text.size() != 36) return false;
    for (size_t i : {8u, 13u, 18u, 23u})
        if (text[i] != '-') return false;
    if (!hex_digits(text, 0, 8) || !hex_digits(text, 9, 4) || !hex_digits(text, 14, 4) ||
        !hex_digits(text, 19, 4) || !hex_digits(text, 24, 12))
        return false;
    *normal = with_case(text, false);
    return true;
}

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
            if (i + 1 >= args.size() || !keep_parse_uuid(args[i + 1], &uuid)) {
                *error = "--notify needs a UUID";
                return false;
            }
            ++i;
            if (std::find(request->notify.begin(), request->notify.end(), uuid) == request->notify.end())
                request->notify.push_back(uuid);
        } else {
            *error = "unknown option of keep: " + args[i].substr(0, 40);
            return false;
        }
    }
    return true;
}
