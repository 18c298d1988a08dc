// The lists of a new owner of "org.bluez": what an owner that gives the name up had listed is
// kept until the next owner's objects arrive, and the observers learn only the differences.
#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bus/bus.h"
#include "bus/bus_state.h"
#include "bus/memory_return.h"
#include "bus/registry.h"
#include "bus/registry_internal.h"

namespace {

// The four lists in one order, with the interface each one holds.
constexpr size_t LIST_COUNT = 4;
path_list* const registry_lists[LIST_COUNT] = {&m_devlist, &m_gatt_servlist, &m_gatt_charlist,
                                               &m_gatt_desclist};
const char* const registry_interfaces[LIST_COUNT] = {DEVICE_IFACE, SERVICE_IFACE, CHARACTERISTIC_IFACE,
                                                     DESCRIPTOR_IFACE};

int list_index(const gchar* interface) {
    for (size_t i = 0; i < LIST_COUNT; ++i)
        if (g_strcmp0(interface, registry_interfaces[i]) == 0) return static_cast<int>(i);
    return -1;
}

using listed_paths = std::array<std::vector<path_ref>, LIST_COUNT>;

// What was listed when an owner gave the name up, until the next owner's objects arrive: the
// differences to those are what watchers learn, so that a BlueZ restarting with the same
// objects costs them nothing. Main loop only.
listed_paths listed_before;
// Counts the object lists asked for: only the reply to the latest is taken.
unsigned listing_asked = 0;

// Adds what the lists hold now to `into`, each path once per list.
void add_listed(listed_paths& into) {
    for (size_t i = 0; i < LIST_COUNT; ++i) {
        std::unordered_set<std::string> seen;
        for (const path_ref& path : into[i]) seen.insert(path.get());
        for (path_ref& path : registry_lists[i]->snapshot())
            if (seen.insert(path.get()).second) into[i].push_back(std::move(path));
    }
}

// The signal bodies that the observers take, built for objects that a new owner's list added
// or dropped.
GVariant* interfaces_added_body(const gchar* path, const std::vector<std::pair<std::string, GVariant*>>& interfaces) {
    g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sa{sv}}"));
    for (const auto& [name, properties] : interfaces)
        g_variant_builder_add(&builder, "{s@a{sv}}", name.c_str(), properties);
    return g_variant_ref_sink(g_variant_new("(o@a{sa{sv}})", path, g_variant_builder_end(&builder)));
}

GVariant* interfaces_removed_body(const gchar* path, const std::vector<const char*>& interfaces) {
    g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE_STRING_ARRAY);
    for (const char* name : interfaces) g_variant_builder_add(&builder, "s", name);
    return g_variant_ref_sink(g_variant_new("(o@as)", path, g_variant_builder_end(&builder)));
}

// Replaces the lists by the objects of `reply`, a type-checked GetManagedObjects reply of
// `owner`, and tells the observers what changed.
void list_owner_objects(const std::string& owner, GVariant* reply) {
    listed_paths before;
    std::swap(before, listed_before);
    add_listed(before);
    std::array<std::unordered_set<std::string>, LIST_COUNT> was;
    for (size_t i = 0; i < LIST_COUNT; ++i)
        for (const path_ref& path : before[i]) was[i].insert(path.get());

    listed_paths now;
    std::array<std::unordered_set<std::string>, LIST_COUNT> is;
    std::unordered_map<std::string, std::string> addresses;
    // The objects that are new, with the interfaces that made them so, in the owner's order.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, GVariant*>>>> added;
    g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
    GVariantIter object_iter;
    g_variant_iter_init(&object_iter, objects);
    const gchar* path;
    GVariant* interfaces_raw;
    while (g_variant_iter_next(&object_iter, "{&o@a{sa{sv}}}", &path, &interfaces_raw)) {
        g_autoptr(GVariant) interfaces = interfaces_raw;
        std::vector<std::pair<std::string, GVariant*>> fresh;
        GVariantIter interface_iter;
        g_variant_iter_init(&interface_iter, interfaces);
        const gchar* interface;
        GVariant* properties;
        while (g_variant_iter_next(&interface_iter, "{&s@a{sv}}", &interface, &properties)) {
            const int index = list_index(interface);
            if (index < 0 || !is[index].insert(path).second) {
                g_variant_unref(properties);
                continue;
            }
            now[index].push_back(path_ref(path));
            if (index == 0) {
                g_autofree gchar* address = vardict_dup_string(properties, "Address");
                if (address) addresses[path] = address;
            }
            if (was[index].count(path))
                g_variant_unref(properties);
            else
                fresh.emplace_back(interface, properties);  // unreferenced after the observers
        }
        if (!fresh.empty()) added.emplace_back(path, std::move(fresh));
    }

    // Gone: every object listed before that the owner lacks, with the interfaces it lost.
    std::vector<std::pair<path_ref, std::vector<const char*>>> gone;
    std::unordered_map<std::string, size_t> gone_index;
    size_t devices_gone = 0;
    for (size_t i = 0; i < LIST_COUNT; ++i) {
        for (const path_ref& old : before[i]) {
            if (is[i].count(old.get())) continue;
            devices_gone += i == 0;
            const auto [entry, first] = gone_index.try_emplace(old.get(), gone.size());
            if (first) gone.emplace_back(old, std::vector<const char*>());
            gone[entry->second].second.push_back(registry_interfaces[i]);
        }
    }

    for (size_t i = 0; i < LIST_COUNT; ++i) registry_lists[i]->assign(now[i]);
    registry_replace_addresses(std::move(addresses));
    if (m_active_device && !m_devlist.contains(m_active_device)) m_active_device = path_ref();
    size_t devices_new = 0;
    for (const auto& [object, interfaces] : added)
        for (const auto& entry : interfaces) devices_new += entry.first == DEVICE_IFACE;
    g_print("listed the objects of %s: %zu devices (%zu new, %zu gone), %zu attributes\n", owner.c_str(),
            now[0].size(), devices_new, devices_gone, now[1].size() + now[2].size() + now[3].size());

    for (const auto& [object, interfaces] : gone) {
        g_autoptr(GVariant) body = interfaces_removed_body(object, interfaces);
        tell_observers(&registry_observer::interfaces_removed, body);
    }
    tell_observers(&registry_observer::objects_listed, reply);
    for (auto& [object, interfaces] : added) {
        g_autoptr(GVariant) body = interfaces_added_body(object.c_str(), interfaces);
        for (auto& entry : interfaces) g_variant_unref(entry.second);
        tell_observers(&registry_observer::interfaces_added, body);
    }
    before = listed_paths();  // the paths gone are held no longer: their memory may go back
    give_back_memory_of_gone_paths();
}

struct listing_request {
    unsigned asked;
    std::string owner;
};

void owner_objects_arrived(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<listing_request> request(static_cast<listing_request*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // A later owner, or a later turn of the same one, has its own list coming.
    if (request->asked != listing_asked || bluez_owner() != request->owner) return;
    if (!reply) {
        g_print("could not list the objects of %s: %s\n", request->owner.c_str(), error->message);
        return;
    }
    list_owner_objects(request->owner, reply);
}

// Asks the new owner for its objects, at its unique name: a reply never comes from another.
// The reply is taken in the main loop in the order of the owner's signals, so the list
// replaces exactly what the signals before it had built.
void ask_owner_objects(const gchar* owner) {
    if (!m_connection) return;
    g_dbus_connection_call(m_connection, owner, "/", "org.freedesktop.DBus.ObjectManager",
                           "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, owner_objects_arrived,
                           new listing_request{++listing_asked, owner});
}

}  // namespace

void forget_bluez_objects(const gchar* old_owner) {
    g_print("%s gave up %s: its objects are no longer listed\n", text_or_unknown(old_owner),
            BLUEZ_BUS_NAME);
    add_listed(listed_before);
    m_devlist.clear();
    registry_replace_addresses({});
    m_gatt_servlist.clear();
    m_gatt_charlist.clear();
    m_gatt_desclist.clear();
    give_back_memory_of_gone_paths();
}

void registry_owner_changed(const gchar* old_owner, const gchar* new_owner) {
    if (old_owner && old_owner[0] != '\0') forget_bluez_objects(old_owner);
    if (new_owner && new_owner[0] != '\0') ask_owner_objects(new_owner);
}
