// "keep" and "forget" of the scripting protocol: the devices the daemon keeps connected.
#pragma once

#include <string>

#include "api/api_request.h"

// keep ADDR [--notify UUID]... [--scan]: one "kept" record. 10 for a malformed request, 3 when
// the state file cannot be written.
int api_keep(const api_request& request, std::string* usage);
// forget ADDR: 10 when ADDR is not kept, 3 when the state file cannot be written.
int api_forget(const api_request& request, std::string* usage);

// A check that may refuse "forget ADDR" with its reason (a device the board file keeps); set
// at start-up, before the socket serves.
using api_forget_refusal = bool (*)(const std::string& address, std::string* reason);
void api_forget_set_refusal(api_forget_refusal refusal);
