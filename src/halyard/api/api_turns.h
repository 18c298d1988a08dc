// Which turns of the daemon's turn table (core/turn_table) a scripting request waits for, by
// its command's row: its device's, the adapter's, both, the whole turn, or none.
#pragma once

#include "api/api_request.h"
#include "core/turn_table.h"

// No keys and not whole: the request waits for nothing (a read of the copy, an unknown word
// that is refused before any body runs).
turn_claim api_turn_claim(const api_request& request);
