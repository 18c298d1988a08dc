/*
 * Keeps the address-to-path map behind lookup. Keys pass through folded on the way in and when
 * searched; note keeps an existing entry, while set replaces it.
 */
#include "bus/address_index.h"

#include <glib.h>

#include "bus/sparse_table.h"

namespace {

std::string folded(const char* address) {
    std::string upper(address);
    for (char& c : upper) c = g_ascii_toupper(c);
    return upper;
}

}  // namespace

void address_index::note(const char* address, const std::string& path) {
    if (address) paths_.try_emplace(folded(address), path);
}

void address_index::drop(const char* address, const std::string& path) {
    if (!address) return;
    auto at = paths_.find(folded(address));
    // When two paths share an address, dropping the one not held must leave the other's entry
    // alone.
    if (at == paths_.end() || at->second != path) return;
    paths_.erase(at);
    shrink_when_sparse(paths_);
}

void address_index::set(const char* address, const std::string& path) {
    if (address) paths_[folded(address)] = path;
}

const std::string* address_index::find(const std::string& address) const {
    auto at = paths_.find(folded(address.c_str()));
    return at == paths_.end() ? nullptr : &at->second;
}

// Swapping with an empty map also gives up the bucket array.
void address_index::clear() { std::unordered_map<std::string, std::string>().swap(paths_); }
