/*
 * Maps an address, folded to upper case so that spelling does not matter, to one or more object
 * paths.
 */
#include "bus/address_index.h"

#include <glib.h>

#include "bus/sparse_table.h"

std::string address_index::folded(const char* address) {
    std::string upper(address);
    for (char& c : upper) c = g_ascii_toupper(c);
    return upper;
}

void address_index::note(const char* address, const std::string& path) {
    if (!address) return;
    std::string key = folded(address);
    // A multimap accepts equal pairs, so a repeated note is caught here.
    const auto [first, last] = paths_.equal_range(key);
    for (auto at = first; at != last; ++at)
        if (at->second == path) return;
    paths_.emplace(std::move(key), path);
}

void address_index::drop(const char* address, const std::string& path) {
    if (!address) return;
    const auto [first, last] = paths_.equal_range(folded(address));
    for (auto at = first; at != last; ++at)
        if (at->second == path) {
            // The erase invalidates `at`, so the loop must end here.
            paths_.erase(at);
            shrink_when_sparse(paths_);
            return;
        }
}

// Swapping releases the buckets too, which a plain clear() may keep.
void address_index::clear() { std::unordered_multimap<std::string, std::string>().swap(paths_); }
