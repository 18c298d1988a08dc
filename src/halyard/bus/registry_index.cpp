// The index of listed devices' addresses: which addresses the daemon knows, and the path that
// has each, without a bus call.
#include <mutex>
#include <string>
#include <unordered_map>

#include "bus/adapter_scope.h"
#include "bus/address_index.h"
#include "bus/bus.h"
#include "bus/registry.h"
#include "bus/registry_internal.h"
#include "bus/sparse_table.h"

namespace {

// The Address of each listed device, by path: which addresses the daemon knows, without a
// bus call. Written in the main loop, read by the command threads.
std::mutex addresses_mutex;
std::unordered_map<std::string, std::string> listed_addresses;
address_index listed_paths_by_address;  // of listed_addresses

// Caller holds addresses_mutex.
void index_addresses_locked() {
    listed_paths_by_address.clear();
    for (const auto& [path, address] : listed_addresses) listed_paths_by_address.note(address.c_str(), path);
}

}  // namespace

void registry_note_address(const gchar* path, GVariant* properties) {
    g_autofree gchar* address = vardict_dup_string(properties, "Address");
    registry_note_address(path, static_cast<const gchar*>(address));
}

void registry_note_address(const gchar* path, const gchar* address) {
    if (!address) return;
    std::lock_guard lock(addresses_mutex);
    auto [at, added] = listed_addresses.try_emplace(path, address);
    if (!added) {
        if (at->second == address) return;
        listed_paths_by_address.drop(at->second.c_str(), at->first);
        at->second = address;
    }
    listed_paths_by_address.note(address, at->first);
}

void registry_drop_address(const gchar* path) {
    std::lock_guard lock(addresses_mutex);
    auto at = listed_addresses.find(path);
    if (at == listed_addresses.end()) return;
    listed_paths_by_address.drop(at->second.c_str(), at->first);
    listed_addresses.erase(at);
    shrink_when_sparse(listed_addresses);
}

void registry_replace_addresses(std::unordered_map<std::string, std::string>&& addresses) {
    std::lock_guard lock(addresses_mutex);
    listed_addresses.swap(addresses);
    index_addresses_locked();
}

bool registry_listed_address(const std::string& address, std::string* as_listed) {
    std::lock_guard lock(addresses_mutex);
    const std::string* path = listed_paths_by_address.lookup(
        address,
        // Another adapter's device lists no address here (see object_copy_device).
        [](const std::string& at) {
            auto listed = listed_addresses.find(at);
            return listed == listed_addresses.end() || !adapter_drives(at) ? nullptr : listed->second.c_str();
        });
    if (!path) return false;
    if (as_listed) *as_listed = listed_addresses.at(*path);
    return true;
}
