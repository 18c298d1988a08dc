// Re-registration with a returning BlueZ: when "org.bluez" gets a new owner, the adapter is
// looked up again and the steps that the rooms added (bus/reregistration.h) register what the
// daemon had registered with the previous owner with the new one.
#pragma once

#include <glib.h>
#include <string>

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
