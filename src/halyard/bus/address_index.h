// Paths of devices by address, without regard to ASCII case, so that a lookup by the address a
// script wrote costs no walk over every device, whether the address is listed or not.
#pragma once

#include <glib.h>

#include <string>
#include <unordered_map>

// The index holds every path noted under each address until that pair is dropped: its owner
// notes a path's address when it takes it and drops the old one when the address changes or the
// path goes, so an address the index lacks is one no path has. Several paths may share an
// address (the same device seen by two adapters); `lookup` returns the first that the caller's
// table still gives that address.
class address_index {
public:
    // The path whose address equals `address` (ASCII case aside), or null. `address_at(path)` is
    // the table's address of a path (null: none, as for a path the caller leaves out); it is
    // called only for the paths noted under `address`.
    template <typename AddressAt>
    const std::string* lookup(const std::string& address, AddressAt&& address_at) const {
        const auto [first, last] = paths_.equal_range(folded(address.c_str()));
        for (auto at = first; at != last; ++at) {
            const char* own = address_at(at->second);
            if (own && g_ascii_strcasecmp(own, address.c_str()) == 0) return &at->second;
        }
        return nullptr;
    }

    void note(const char* address, const std::string& path);
    void drop(const char* address, const std::string& path);
    void clear();

private:
    static std::string folded(const char* address);

    std::unordered_multimap<std::string, std::string> paths_;  // upper-case address → path
};
