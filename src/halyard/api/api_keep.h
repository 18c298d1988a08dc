// "keep" and "forget" of the scripting protocol: the devices the daemon keeps connected.
#pragma once

#include <string>

#include "api/api_request.h"

// keep ADDR [--notify UUID]... [--scan]: one "kept" record. 10 for a malformed request, 3 when
// the state file cannot be written.
int api_keep(const api_request& request, std::string* usage);
// forget ADDR: 10 when ADDR is not kept, 3 when the state file cannot be written.
int api_forget(const api_request& request, std::string* usage);
