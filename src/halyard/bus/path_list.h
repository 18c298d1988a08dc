// Lists of interned object paths, safe to walk from one thread while another changes them, and
// the lists of the objects BlueZ exports for remote devices.
#pragma once

#include <gio/gio.h>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// A counted reference to an interned object path. Equal paths that are alive at the same time
// share one string, and the string is freed when the last list element or reference holding
// it goes: nearby devices choose their addresses, so paths that were seen once must not stay.
class path_ref {
public:
    using node = std::pair<const std::string, unsigned>;  // the string and its holders

    path_ref() = default;
    // Interns `path` (a null path gives an empty reference).
    explicit path_ref(const gchar* path);
    path_ref(const path_ref& other);
    path_ref(path_ref&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    path_ref& operator=(path_ref other) noexcept {
        std::swap(node_, other.node_);
        return *this;
    }
    ~path_ref();

    const gchar* get() const { return node_ ? node_->first.c_str() : nullptr; }
    // Only a reference that stays can lend its string: a temporary's would be freed with it.
    operator const gchar*() const& { return get(); }
    operator const gchar*() const&& = delete;

private:
    friend class path_list;
    explicit path_ref(node* held) : node_(held) {}  // takes over a count already taken
    node* node_ = nullptr;
};

// An ordered list of object paths, written by the main-loop thread and walked by the
// listener thread. Walkers take a snapshot, so no lock is held across the bus calls they
// make per element; the snapshot's references keep its strings alive after their elements
// are unlinked. Appending, looking up and unlinking cost the same with ten thousand paths as
// with ten: an index from each path to its first element spares a walk of the list.
class path_list {
public:
    path_list() = default;
    path_list(const path_list&) = delete;
    path_list& operator=(const path_list&) = delete;
    ~path_list() { clear(); }

    void append(const gchar* path);
    // Appends unless an equal path is listed; returns whether it appended.
    bool append_unique(const gchar* path);
    // Unlinks the first element equal to `path`; returns whether one was found.
    bool unlink_first(const gchar* path);
    std::vector<path_ref> snapshot() const;
    bool contains(const gchar* path) const;
    bool empty() const;
    // Drops every element.
    void clear();
    // Replaces every element by `paths`, in their order, in one step: a walker sees the old
    // list or the new one, never a mix.
    void assign(const std::vector<path_ref>& paths);

private:
    struct first_element {
        GList* link;      // the first element with this path
        unsigned count;   // elements with this path (the GATT lists may repeat one)
    };

    mutable std::mutex mutex_;
    GQueue paths_ = G_QUEUE_INIT;  // each element holds one count of its path_ref::node
    // Keyed by the interned strings themselves, which live while an element holds them.
    std::unordered_map<std::string_view, first_element> index_;
};

// How many distinct path strings are alive (for tests).
std::size_t live_path_count();
// Once most of the paths seen since the last time are gone (at least 256), hands the freed
// memory back to the system: the allocator keeps it otherwise, and the daemon would stay the
// size of the largest crowd of devices it has seen. Main loop, after unlisting.
void give_back_memory_of_gone_paths();

extern path_list m_devlist;
extern path_list m_gatt_servlist;
extern path_list m_gatt_charlist;
extern path_list m_gatt_desclist;

// The device last seen connected; touched only in the main-loop thread.
extern path_ref m_active_device;
