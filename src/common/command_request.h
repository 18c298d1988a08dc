// Joining skiff's arguments into the one request line it sends.
#pragma once

#include <cstdio>
#include <cstring>

inline constexpr int SKIFF_REQUEST_SIZE = 255;
inline constexpr int SKIFF_REQUEST_LIMIT = 254;  // what the daemon reads of one request

// Joins `words` with single blanks into `cmd` (SKIFF_REQUEST_SIZE bytes). A word that would
// start at SKIFF_REQUEST_LIMIT or later is left out; one that does not fit is cut. Returns
// the length of the text, at most 252.
inline size_t skiff_build_request(char* cmd, int count, char* const* words) {
    memset(cmd, 0, SKIFF_REQUEST_SIZE);
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
        if (offset < SKIFF_REQUEST_LIMIT)
            snprintf(cmd + offset, SKIFF_REQUEST_LIMIT - offset, "%s ", words[i]);
        offset += strlen(words[i]) + 1;
    }
    size_t length = strlen(cmd);
    // Drops the trailing blank, or the last character kept when the text was cut.
    if (length > 0) cmd[--length] = '\0';
    return length;
}
