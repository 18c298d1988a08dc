// The kept set on disk: one JSON file in the daemon's state directory, replaced atomically at
// every change, so that a crash or a power cut leaves the old set or the new one, never a part.
#pragma once

#include <string>
#include <vector>

#include "keeper/keep_policy.h"

inline constexpr const char* KEEP_STATE_DIR_DEFAULT = "/var/lib/halyard";
inline constexpr const char* KEEP_FILE_NAME = "kept.json";

// Reads the set. A missing file is an empty set; a file that is not a valid set is refused
// whole (false, `error` says where), so that a damaged file never keeps only some devices.
bool kept_store_load(const std::string& file, std::vector<keep_request>* kept, std::string* error);
// Writes the set: a new file beside the old one, flushed to disk, renamed over it. Creates the
// directory (mode 0755) when it is missing.
bool kept_store_save(const std::string& file, const std::vector<keep_request>& kept, std::string* error);
