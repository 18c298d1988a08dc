// The event requests of the scripting protocol: "watch" streams the events of the chosen kinds
// until the client closes; "wait" ends at the first matching event or at its time-out. Both
// hand their connection to the event hub and never take the command turn.
#pragma once

#include <string>
#include <vector>

// Registers both with the protocol service; call before api_service_start.
void api_watch_register();

// Checks the kind words of a request: each a kind the daemon publishes, "*", or a prefix
// ending in '*' that some kind starts with. False with a reason otherwise.
bool api_watch_kinds_valid(const std::vector<std::string>& kinds, std::string* error);
