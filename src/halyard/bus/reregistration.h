// What the daemon registers with BlueZ and must register again with a new owner of "org.bluez":
// BlueZ keeps an application, an advertisement, an SDP record and an agent only for as long as
// it runs. Each room that registers such a piece adds a step at start-up; the re-registration
// pass (core/reregister) runs the steps in the order they were added.
#pragma once

#include <gio/gio.h>
#include <string>
#include <vector>

// What one re-registration step did.
struct reregistration {
    enum class outcome { not_needed, done, failed };
    outcome result = outcome::not_needed;
    std::string detail;  // the reason of a failure, or what changed
};

struct reregistration_step {
    const char* what = nullptr;        // for the log line: "the GATT application"
    const char* event_what = nullptr;  // for the event: "gatt-application"
    // The adapter interface the step needs, or null. While the piece is pending and the new
    // owner's adapter lacks the interface, the pass waits for the adapter's next announcement.
    const char* needs_interface = nullptr;
    // True when the piece is in place here but not registered with `owner`; null when the step
    // never waits for an interface.
    bool (*pending)(const std::string& owner) = nullptr;
    // Runs under the command turn, with every call of the thread pinned to `owner`, the new
    // owner's unique name.
    reregistration (*run)(GDBusConnection* conn, const std::string& owner) = nullptr;
};

// Start-up, before the main loop runs.
void reregistration_add_step(const reregistration_step& step);
// The steps in the order they were added.
const std::vector<reregistration_step>& reregistration_steps();
