#include "device/connection_slots.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bus/object_copy.h"
#include "events/event_hub.h"

namespace {

std::atomic<int> slot_bound{0};
std::mutex slots_mutex;
std::condition_variable slot_freed;
int connecting = 0;  // connects holding a slot

// A device that disconnects frees a slot without a connect of ours ending: the copy is looked
// at again this often while a connect waits.
constexpr auto LOOK_AGAIN = std::chrono::milliseconds(50);

int connected_besides(const std::string& address) {
    int count = 0;
    for (const copied_device& device : object_copy_devices()) {
        if (!property_bool(*device.device, "Connected")) continue;
        const char* at = property_string(*device.device, "Address");
        if (at && g_ascii_strcasecmp(at, address.c_str()) == 0) continue;
        ++count;
    }
    return count;
}

}  // namespace

void connection_slots_set_bound(int bound) { slot_bound.store(bound < 0 ? 0 : bound); }
int connection_slots_bound() { return slot_bound.load(); }

connection_slot::connection_slot(const std::string& address, gint64 deadline) {
    const int bound = slot_bound.load();
    if (bound <= 0) {
        held_ = true;
        return;
    }
    bool announced = false;
    std::unique_lock lock(slots_mutex);
    for (;;) {
        // The copy has its own lock, never held with ours across a wait.
        lock.unlock();
        const int connected = connected_besides(address);
        lock.lock();
        connected_ = connected + connecting;
        if (connected_ < bound) {
            ++connecting;
            counted_ = held_ = true;
            return;
        }
        const gint64 now = g_get_monotonic_time();
        if (deadline && now >= deadline) return;
        if (!announced) {
            announced = true;
            g_print("connect: %s waits for a connection slot (%d of %d in use)\n", address.c_str(), connected_, bound);
            if (event_hub_active()) {
                event e("connect-waiting");
                e.text("address", address.c_str()).number("connections", connected_).number("bound", bound);
                lock.unlock();
                event_publish(std::move(e));
                lock.lock();
            }
        }
        auto wait = LOOK_AGAIN;
        if (deadline) wait = std::min(wait, std::chrono::milliseconds((deadline - now) / 1000 + 1));
        slot_freed.wait_for(lock, wait);
    }
}

connection_slot::~connection_slot() {
    if (!counted_) return;
    {
        std::lock_guard lock(slots_mutex);
        --connecting;
    }
    slot_freed.notify_all();
}
