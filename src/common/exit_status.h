// The statuses of a scripting request, shared by the daemon (the result line), skiff (its exit
// status) and the bridge (its replies). A command's own result code (1-12) stands between 0 and
// these.
#pragma once

inline constexpr int API_STATUS_SUCCESS = 0;
inline constexpr int API_STATUS_USAGE = 64;        // malformed request, unknown field or command
inline constexpr int API_STATUS_BUSY = 75;         // too many connections at once
inline constexpr int API_STATUS_TIMEOUT = 124;     // no result in time
inline constexpr int API_STATUS_UNREACHABLE = 255;  // no daemon, an untrusted one, or no reply

// How long past a request's time-out a client waits for the daemon's own result: the daemon's
// "timed out, outcome unknown" says where the command stood; a client's own 124 cannot.
inline constexpr long long API_RESULT_GRACE_MS = 2000;
