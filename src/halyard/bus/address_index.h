// Paths of devices by address, without regard to ASCII case, so that a lookup by the address a
// script wrote costs no walk over every device.
#pragma once

#include <glib.h>

#include <string>
#include <unordered_map>

// The index does not vouch for what it holds: the first path noted for an address stays until
// that path is dropped, even when another path has the address too or the object changed its
// address since. `lookup` checks the path it has against the caller's table and, when it does
// not fit or nothing is noted, looks through the table as without an index.
class address_index {
public:
    // The path whose address equals `address` (ASCII case aside), or null. `address_at(path)` is
    // the table's address of a path (null: none); `walk(visit)` calls `visit(path, address)` for
    // each entry in the table's order until it returns true.
    template <typename AddressAt, typename Walk>
    const std::string* lookup(const std::string& address, AddressAt&& address_at, Walk&& walk) {
        if (const std::string* path = find(address)) {
            const char* own = address_at(*path);
            if (own && g_ascii_strcasecmp(own, address.c_str()) == 0) return path;
        }
        const std::string* found = nullptr;
        walk([&](const std::string& path, const char* own) {
            if (!own || g_ascii_strcasecmp(own, address.c_str()) != 0) return false;
            set(own, path);
            found = find(address);
            return true;
        });
        return found;
    }

    void note(const char* address, const std::string& path);
    void drop(const char* address, const std::string& path);
    void clear();

private:
    void set(const char* address, const std::string& path);
    const std::string* find(const std::string& address) const;

    std::unordered_map<std::string, std::string> paths_;  // upper-case address → path
};
