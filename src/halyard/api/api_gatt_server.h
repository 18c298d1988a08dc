// The scripting protocol's commands on the daemon's own peripheral (api_gatt_server.cpp).
#pragma once

#include <string>

#include "api/api_request.h"

// Runs `request` when it is one of these commands: true, with the result code (or
// API_STATUS_USAGE and `usage`) in `code`. False for any other command.
bool api_gatt_server_command(const api_request& request, std::string* usage, int* code);
