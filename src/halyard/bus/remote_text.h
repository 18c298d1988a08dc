// Text that a remote device chose, made safe to print on the daemon's log.
#pragma once

#include <cstddef>
#include <string>

// The bytes with every control byte (below 0x20, and 0x7f), every byte above 0x7e and the
// backslash itself written as "\xNN" (two lower-case hexadecimal digits); other bytes unchanged.
// A peer can then neither start a log line of its own nor send terminal escape sequences, and
// the printed text still tells each byte exactly.
std::string escape_remote_text(const char* bytes, size_t length);

// The same for a C string that BlueZ supplied (a name, an alias, a UUID, a property's text);
// "(unknown)" where there is none.
std::string remote_text_or_unknown(const char* text);

// GVariant's printed form escapes control characters but leaves the Unicode line ends U+2028,
// U+2029 (and a raw U+0085) as they are; this writes them as "\u2028", "\u2029", "\u0085".
std::string escape_unicode_line_ends(const std::string& text);
