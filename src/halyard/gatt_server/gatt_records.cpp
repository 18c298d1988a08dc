// The records of the daemon's own GATT tree: services, their characteristics and descriptors
// with their values, kept for the handlers and the local commands, and the lookups over them.
#include <mutex>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "gatt_server/gatt_file.h"
#include "gatt_server/gatt_server.h"

// Holds the tree behind gatt_services, a GList of services whose char_data lists lead to
// characteristics and whose desc_data lists lead to descriptors. The lookups walk it depth first,
// in list order, and give back pointers into the records, not copies, so a result lasts only as
// long as its record. They take no lock themselves; gatt_services_exist does. gatt_resolve_address
// sits on top: it uses the plain UUID lookups while no GATT file is active, and otherwise matches
// normalized address parts and reports ambiguity.
std::mutex gatt_records_mutex;
// A null head is GLib's empty list, so every walk below simply ends without a match when there are
// no services.
GList* gatt_services = nullptr;

// Frees the record and its strings but does not unlink it from a desc_data list; that is up to the
// caller. Fields never filled in may be null, as g_free and g_strfreev accept that.
void free_gatt_desc_info(gatt_desc_info* info) {
    if (!info) return;
    g_free(info->desc_path);
    g_free(info->desc_uuid);
    g_free(info->desc_value);
    g_strfreev(info->desc_flags);
    g_free(info);
}

// The descriptors in desc_data are not freed here. Once the record is gone its list head is lost,
// so they have to be released first.
void free_gatt_char_info(gatt_char_info* info) {
    if (!info) return;
    g_free(info->char_path);
    g_free(info->char_uuid);
    g_free(info->char_value);
    g_strfreev(info->char_flags);
    g_free(info);
}

// Likewise leaves char_data alone: its characteristics must be released before the service.
void free_gatt_service_info(gatt_service_info* info) {
    if (!info) return;
    g_free(info->serv_path);
    g_free(info->serv_uuid);
    g_free(info);
}

gatt_service_info* find_service_from_service(const char* serv_path) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        // g_strcmp0 accepts null on either side and treats two nulls as equal, so a null path
        // would match a record without one.
        if (service && g_strcmp0(service->serv_path, serv_path) == 0) return service;
    }
    return nullptr;
}

gatt_char_info* gatt_find_char_from_path(const char* char_path) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (!service) continue;
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            if (g_strcmp0(characteristic->char_path, char_path) == 0) return characteristic;
        }
    }
    return nullptr;
}

gatt_desc_info* gatt_find_desc_from_path(const char* desc_path) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (!service) continue;
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            for (GList* d = characteristic->desc_data; d; d = d->next) {
                auto* descriptor = static_cast<gatt_desc_info*>(d->data);
                if (g_strcmp0(descriptor->desc_path, desc_path) == 0) return descriptor;
            }
        }
    }
    return nullptr;
}

// Takes the first match in walk order: a characteristic comes before its own descriptors, but a
// descriptor of an earlier characteristic comes before a later characteristic. The flag is TRUE
// for a characteristic. It is FALSE both for a descriptor and for no match, so callers must test
// the path for null.
service_path gatt_find_path_from_uuid(const char* uuid) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (!service) continue;
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            if (g_strcmp0(characteristic->char_uuid, uuid) == 0)
                return {TRUE, characteristic->char_path};
            for (GList* d = characteristic->desc_data; d; d = d->next) {
                auto* descriptor = static_cast<gatt_desc_info*>(d->data);
                if (g_strcmp0(descriptor->desc_uuid, uuid) == 0)
                    return {FALSE, descriptor->desc_path};
            }
        }
    }
    return {FALSE, nullptr};
}

gatt_char_info* gatt_find_char_from_uuid(const char* uuid) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (!service) continue;
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            if (g_strcmp0(characteristic->char_uuid, uuid) == 0) return characteristic;
        }
    }
    return nullptr;
}

bool gatt_services_exist() {
    // std::mutex is not recursive, so this must not be called by a thread that already holds the
    // lock.
    std::lock_guard lock(gatt_records_mutex);
    return gatt_services != nullptr;
}

namespace {

// The short form, or the whole text where there is none: the shortest form that the address
// parser takes back.
std::string short_uuid(const char* uuid) {
    std::string text = bt_uuid_short(uuid);
    return text.empty() ? (uuid ? uuid : "") : text;
}

struct address_parts {
    std::vector<std::string> uuids;  // 128-bit; empty when a part is no UUID
};

address_parts split_address(const char* address) {
    address_parts parts;
    g_auto(GStrv) pieces = g_strsplit(address ? address : "", "/", -1);
    for (gchar** piece = pieces; *piece; ++piece) {
        std::string uuid = bt_uuid_normalize(*piece);
        if (uuid.empty()) return {};
        parts.uuids.push_back(std::move(uuid));
    }
    return parts;
}

}  // namespace

// Every path that finds nothing, or cannot read the address, returns the match as
// default-constructed. The list is walked without locking, so the caller must keep it from
// changing meanwhile.
gatt_address_match gatt_resolve_address(const char* address, bool characteristics_only) {
    gatt_address_match match;
    if (!gatt_file_active()) {
        // The demonstration service: UUIDs compare exactly, first match in list order.
        if (characteristics_only) {
            gatt_char_info* c = gatt_find_char_from_uuid(address);
            if (c) match = {gatt_address_match::outcome::found, TRUE, c->char_path, {}};
        } else {
            const service_path found = gatt_find_path_from_uuid(address);
            if (found.object_path)
                match = {gatt_address_match::outcome::found, found.char_flag, found.object_path, {}};
        }
        return match;
    }
    const address_parts parts = split_address(address);
    const size_t n = parts.uuids.size();
    if (n == 0 || n > 3) return match;
    std::vector<std::pair<const gchar*, std::string>> characteristics, descriptors;
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        // With one part all services are searched; with two or three the first part selects the
        // service. The stored UUIDs must be non-null and in the form gatt_uuid_normalize gives,
        // since they are compared as plain text.
        if (!service || (n >= 2 && parts.uuids[0] != service->serv_uuid)) continue;
        // UUID, SERVICE/CHARACTERISTIC or SERVICE/CHARACTERISTIC/DESCRIPTOR.
        const std::string& char_uuid = parts.uuids[n == 1 ? 0 : 1];
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            // The label shown if the address turns out ambiguous, such as "181a/2a6e".
            const std::string name =
                short_uuid(service->serv_uuid) + "/" + short_uuid(characteristic->char_uuid);
            const bool same = char_uuid == characteristic->char_uuid;
            if (n <= 2 && same) characteristics.emplace_back(characteristic->char_path, name);
            // Descriptors count for a single UUID under any characteristic, and for three parts
            // only under the matching one. Two parts always mean a characteristic. Three parts
            // with characteristics_only therefore collect nothing.
            if (characteristics_only || n == 2 || (n == 3 && !same)) continue;
            for (GList* d = characteristic->desc_data; d; d = d->next) {
                auto* descriptor = static_cast<gatt_desc_info*>(d->data);
                // The last part names the descriptor: index 0 for a lone UUID, index 2 for a full
                // address.
                if (parts.uuids[n - 1] == descriptor->desc_uuid)
                    descriptors.emplace_back(descriptor->desc_path,
                                             name + "/" + short_uuid(descriptor->desc_uuid));
            }
        }
    }
    // A characteristic is preferred to a descriptor with the same UUID, as in the lookup of
    // the demonstration service.
    const bool is_char = !characteristics.empty();
    const auto& found = is_char ? characteristics : descriptors;
    if (found.empty()) return match;
    // Only the preferred kind is counted: one characteristic and several descriptors with the same
    // UUID still resolve. "2a6e" present under services 181a and 1809 is ambiguous, with the
    // choices "181a/2a6e, 1809/2a6e".
    if (found.size() > 1) {
        match.result = gatt_address_match::outcome::ambiguous;
        for (const auto& [path, name] : found) match.choices += (match.choices.empty() ? "" : ", ") + name;
        return match;
    }
    match = {gatt_address_match::outcome::found, is_char ? TRUE : FALSE, found[0].first, {}};
    return match;
}
