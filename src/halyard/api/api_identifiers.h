// The identifiers of a scripting request, checked and put into BlueZ's spelling before the
// command runs: device addresses without regard to case, 16- and 32-bit UUIDs expanded. The
// command socket keeps its exact comparisons.
#pragma once

#include <string>

#include "api/api_request.h"

// Statuses of the check beyond the command's own result codes.
inline constexpr int API_STATUS_UNKNOWN_DEVICE = 68;  // sysexits' "host unknown"

// Rewrites the address and UUID words of `request` (its arguments and its device option) as
// the command bodies compare them. Returns 0 when the command may run; otherwise, before any
// bus call, VELMAR_BLUETOOTH_PARAM_ERR for a missing or malformed address, or
// API_STATUS_UNKNOWN_DEVICE for an address no listed device has, with `reason` set (and
// printed on the log).
int api_normalize_identifiers(api_request* request, std::string* reason);
