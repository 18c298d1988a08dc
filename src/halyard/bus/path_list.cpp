#include "bus/path_list.h"

#include <cstring>
#include <string>

#include "bus/memory_return.h"
#include "bus/sparse_table.h"

path_list m_devlist;
path_list m_gatt_servlist;
path_list m_gatt_charlist;
path_list m_gatt_desclist;
path_ref m_active_device;

namespace {

// Every count of a node is taken and given back under this lock, so a string that comes back
// while its last holder lets go is never freed under the new holder. Lists take it inside
// their own lock, never the other way round.
std::mutex pool_mutex;
// Node-based, so the address of a stored string never moves. Never destroyed: holders that
// are themselves static may let go at exit.
auto* path_pool = new std::unordered_map<std::string, unsigned>;
// The most paths alive since the allocator last gave memory back.
std::size_t pool_peak = 0;

// With pool_mutex held.
path_ref::node* acquire_locked(const gchar* path) {
    path_ref::node& entry = *path_pool->try_emplace(path, 0u).first;
    ++entry.second;
    pool_peak = std::max(pool_peak, path_pool->size());
    return &entry;
}

void release_locked(path_ref::node* entry) {
    if (--entry->second != 0) return;
    path_pool->erase(path_pool->find(entry->first));
    shrink_when_sparse(*path_pool);
}

path_ref::node* acquire(const gchar* path) {
    std::lock_guard lock(pool_mutex);
    return acquire_locked(path);
}

}  // namespace

path_ref::path_ref(const gchar* path) : node_(path ? acquire(path) : nullptr) {}

path_ref::path_ref(const path_ref& other) : node_(other.node_) {
    if (!node_) return;
    std::lock_guard lock(pool_mutex);
    ++node_->second;
}

path_ref::~path_ref() {
    if (!node_) return;
    std::lock_guard lock(pool_mutex);
    release_locked(node_);
}

void give_back_memory_of_gone_paths() {
    {
        std::lock_guard lock(pool_mutex);
        const std::size_t live = path_pool->size();
        if (pool_peak - live < 256 || live > pool_peak / 2) return;
        pool_peak = live;
    }
    give_back_freed_memory();
}

std::size_t live_path_count() {
    std::lock_guard lock(pool_mutex);
    return path_pool->size();
}

void path_list::append(const gchar* path) {
    std::lock_guard lock(mutex_);
    path_ref::node* stored = acquire(path);
    g_queue_push_tail(&paths_, stored);
    const auto [entry, added] = index_.try_emplace(stored->first, first_element{paths_.tail, 1});
    if (!added) ++entry->second.count;
}

bool path_list::append_unique(const gchar* path) {
    std::lock_guard lock(mutex_);
    if (index_.count(path)) return false;
    path_ref::node* stored = acquire(path);
    g_queue_push_tail(&paths_, stored);
    index_.emplace(stored->first, first_element{paths_.tail, 1});
    return true;
}

bool path_list::unlink_first(const gchar* path) {
    if (!path) return false;
    std::lock_guard lock(mutex_);
    const auto entry = index_.find(path);
    if (entry == index_.end()) return false;
    GList* link = entry->second.link;
    if (--entry->second.count == 0) {
        index_.erase(entry);
        shrink_when_sparse(index_);
    } else {
        // Equal paths share one node: the next element with it is the new first.
        GList* next = link->next;
        while (next->data != link->data) next = next->next;
        entry->second.link = next;
    }
    auto* stored = static_cast<path_ref::node*>(link->data);
    g_queue_delete_link(&paths_, link);
    std::lock_guard pool(pool_mutex);
    release_locked(stored);
    return true;
}

std::vector<path_ref> path_list::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<path_ref> copy;
    copy.reserve(paths_.length);
    std::lock_guard pool(pool_mutex);
    for (GList* l = paths_.head; l; l = l->next) {
        auto* stored = static_cast<path_ref::node*>(l->data);
        ++stored->second;
        copy.push_back(path_ref(stored));
    }
    return copy;
}

bool path_list::contains(const gchar* path) const {
    if (!path) return false;
    std::lock_guard lock(mutex_);
    return index_.count(path) != 0;
}

bool path_list::empty() const {
    std::lock_guard lock(mutex_);
    return paths_.length == 0;
}

void path_list::assign(const std::vector<path_ref>& paths) {
    GQueue fresh = G_QUEUE_INIT;
    std::unordered_map<std::string_view, first_element> fresh_index;
    {
        std::lock_guard pool(pool_mutex);
        for (const path_ref& path : paths) {
            if (!path.node_) continue;
            ++path.node_->second;
            g_queue_push_tail(&fresh, path.node_);
            const auto [entry, added] = fresh_index.try_emplace(path.node_->first, first_element{fresh.tail, 1});
            if (!added) ++entry->second.count;
        }
    }
    GQueue old = G_QUEUE_INIT;
    {
        std::lock_guard lock(mutex_);
        std::swap(old, paths_);
        paths_ = fresh;
        index_.swap(fresh_index);
    }
    std::lock_guard pool(pool_mutex);
    for (GList* l = old.head; l; l = l->next) release_locked(static_cast<path_ref::node*>(l->data));
    g_queue_clear(&old);
}

void path_list::clear() {
    std::lock_guard lock(mutex_);
    std::unordered_map<std::string_view, first_element>().swap(index_);
    std::lock_guard pool(pool_mutex);
    for (GList* l = paths_.head; l; l = l->next) release_locked(static_cast<path_ref::node*>(l->data));
    g_queue_clear(&paths_);
}
