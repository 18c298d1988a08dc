// Text that a remote device chose, made safe to print on the daemon's log.
#pragma once

#include <cstddef>
#include <string>

// The bytes with every control byte (below 0x20, and 0x7f), every byte above 0x7e and the
// backslash itself written as "\xNN" (two lower-case hexadecimal digits); other bytes unchanged.
// A peer can then neither start a log line of its own nor send terminal escape sequences, and
// the printed text still tells each byte exactly.
std::string escape_remote_text(const char* bytes, size_t length);
