// Re-registration with a returning BlueZ: when "org.bluez" gets a new owner, the adapter is
// looked up again and what the daemon had registered with the previous owner (the GATT
// application, the advertisement, the Serial Port record) is registered with the new one.
#pragma once

#include <gio/gio.h>
#include <string>

// What one re-registration step did.
struct reregistration {
    enum class outcome { not_needed, done, failed };
    outcome result = outcome::not_needed;
    std::string detail;  // the reason of a failure, or what changed
};

// Start-up, before the main loop runs: follows the changes of BlueZ's owner and the adapters
// it announces.
void reregister_subscribe();
// Start-up: the owner whose adapter and objects start-up has already taken.
void reregister_owner_at_start(const std::string& owner);
// Main loop: a process has taken "org.bluez".
void reregister_owner_gained(const gchar* new_owner);
// Main loop: the owner announced an adapter, or interfaces on one; a re-registration that
// waits for the new owner's adapter is tried again.
void reregister_adapter_announced();

// The steps, each run under the command turn by the re-registration pass. `owner` is the new
// owner's unique name.
reregistration gatt_application_reregister(GDBusConnection* conn, const std::string& owner);
reregistration gatt_advertisement_reregister(GDBusConnection* conn, const std::string& owner);
reregistration spp_record_reregister();
// The pairing agent, registered again as the default agent.
reregistration agent_reregister(GDBusConnection* conn, const std::string& owner);
// True when the application or the advertisement is in place here but not registered with
// `owner`: the pass then waits for the adapter interfaces it needs.
bool gatt_application_pending(const std::string& owner);
bool gatt_advertisement_pending(const std::string& owner);
