// Paths of devices by address, without regard to ASCII case, so that a lookup by the address a
// script wrote costs no walk over every device.
#pragma once

#include <string>
#include <unordered_map>

// The index does not vouch for what it holds: the first path noted for an address stays until
// that path is dropped, even when another path has the address too or the object changed its
// address since. A caller checks the path it gets against its own table and, when it does not
// fit or nothing is found, looks through the table as without an index.
class address_index {
public:
    void note(const char* address, const std::string& path);
    void drop(const char* address, const std::string& path);
    // Replaces what is noted for `address` (a caller that found the path by looking through).
    void set(const char* address, const std::string& path);
    // Null when no path was noted for `address`.
    const std::string* find(const std::string& address) const;
    void clear();

private:
    std::unordered_map<std::string, std::string> paths_;  // upper-case address → path
};
