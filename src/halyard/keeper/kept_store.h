// The kept set in memory and on disk. On disk it is a snapshot, kept.json, and a journal of the
// changes since, kept.journal: a change appends one line to the journal and syncs it, so that a
// keep costs the same whatever the size of the set; once the journal holds as many changes as
// the set has devices, a new snapshot replaces the old one atomically and the journal goes.
// After a crash or a power cut the set is the one before the change or the one after it.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "keeper/keep_policy.h"

inline constexpr const char* KEEP_STATE_DIR_DEFAULT = "/var/lib/halyard";
inline constexpr const char* KEEP_FILE_NAME = "kept.json";
inline constexpr const char* KEEP_JOURNAL_NAME = "kept.journal";
// Each of the two files; far above what the largest set a board keeps writes.
inline constexpr std::size_t KEEP_FILE_MAX = 32u << 20;
// Deeper JSON than the files ever hold (3 levels) is refused before it is parsed.
inline constexpr int KEEP_JSON_DEPTH_MAX = 16;

// One change of the set: a device kept (added, or its options replaced) or forgotten.
struct kept_change {
    bool forget = false;
    keep_request request;  // of a forget, only the address
};

// The kept devices in the order first kept, with their lookup by address in constant time.
class kept_set {
public:
    kept_set() = default;
    kept_set(const kept_set& other) { *this = other; }
    kept_set& operator=(const kept_set& other);

    // Adds the device at the end, or replaces the options of the one kept already in place.
    void put(const keep_request& request);
    bool erase(const std::string& address);
    const keep_request* find(const std::string& address) const;
    void apply(const kept_change& change);
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    std::vector<keep_request> entries() const { return {order_.begin(), order_.end()}; }
    std::vector<std::string> addresses() const;

private:
    std::list<keep_request> order_;
    std::unordered_map<std::string, std::list<keep_request>::iterator> index_;
};

// Reads the snapshot. A missing file is an empty set; a file that is not a valid set, or that
// is not a regular file of this user (a link, a FIFO, another user's file, one that others may
// write, one that is too large), is refused whole (false, `error` says why), so that a damaged
// or planted file never keeps only some devices.
bool kept_store_load(const std::string& file, std::vector<keep_request>* kept, std::string* error);
// Writes the snapshot: a new file beside the old one, flushed to disk, renamed over it. Creates
// the directory (mode 0755) when it is missing.
bool kept_store_save(const std::string& file, const std::vector<keep_request>& kept, std::string* error);

// Applies the journal's changes to `kept`, and counts them. A missing journal holds none; a last
// line without its end is a change that a crash cut short, and is not applied. A journal that is
// not valid, or not a regular file of this user, is refused whole as the snapshot is.
bool kept_journal_load(const std::string& file, kept_set* kept, std::size_t* changes, std::string* error);
// Appends one change and syncs it. On failure (a full disk) the journal is cut back to what it
// was, so that no part of the change stays.
bool kept_journal_append(const std::string& file, const kept_change& change, std::string* error);
// Once a snapshot holds every change of the journal.
bool kept_journal_remove(const std::string& file, std::string* error);
