// The keeper's rules, free of the bus and of the clock: what a kept device's address and
// notification UUIDs look like, which class a failed connection attempt belongs to, how far
// apart attempts are, and how many all kept devices together may make.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Microseconds, as g_get_monotonic_time counts them.
using keep_time = int64_t;
inline constexpr keep_time KEEP_SECOND = 1000000;

// What a failed Connect says about the next attempt.
enum class keep_class {
    transient,    // the link attempt was aborted or timed out, or another one runs: soon again
    refused,      // any other refusal: again, but with a longer first pause
    gone,         // BlueZ has no such device (any more): wait until it is seen again
    adapter_off,  // the adapter is not powered: wait until it is
    no_bluez,     // nobody owns "org.bluez": wait for its return
    connected,    // it is connected already: a success
};
const char* keep_class_name(keep_class value);
// By the D-Bus error name and the message BlueZ gave with it.
keep_class keep_classify(const std::string& error_name, const std::string& message);

// Spacing of attempts of one device, measured between their starts.
inline constexpr keep_time KEEP_MIN_SPACING = KEEP_SECOND / 4;  // also the transient pause
inline constexpr keep_time KEEP_REFUSED_SPACING = KEEP_SECOND;
inline constexpr keep_time KEEP_MAX_SPACING = 60 * KEEP_SECOND;
// Attempts of all kept devices together within any one second.
inline constexpr unsigned KEEP_ATTEMPTS_PER_SECOND = 8;

// The spacing after a failure of class `failure`, from the spacing before it (0 before the
// first failure): double the old one, at least the class's first pause, at most the cap. It
// never shrinks; the waiting classes (gone, adapter off, no BlueZ) leave it as it is.
keep_time keep_next_spacing(keep_time spacing, keep_class failure);

// At most KEEP_ATTEMPTS_PER_SECOND starts in any window of one second.
class keep_rate_window {
public:
    // The earliest time, `now` or later, at which another start is allowed.
    keep_time next_allowed(keep_time now) const;
    void note_start(keep_time now);

private:
    std::deque<keep_time> starts_;  // the last KEEP_ATTEMPTS_PER_SECOND starts
};

// "AA:BB:CC:DD:EE:FF" in either case; the normal form is upper case, as BlueZ writes it.
bool keep_parse_address(const std::string& text, std::string* normal);
// A 128-bit UUID, or a 16- or 32-bit one ("2a37", "0x2a37") on the Bluetooth base; the normal
// form is the 128-bit one in lower case, as BlueZ writes it.
bool keep_parse_uuid(const std::string& text, std::string* normal);

// What "keep" asks for: ADDR [--notify UUID]... [--scan].
struct keep_request {
    std::string address;
    std::vector<std::string> notify;  // normal forms, each once, in the order given
    bool scan = false;
};
bool keep_parse_arguments(const std::vector<std::string>& args, keep_request* request,
                          std::string* error);
