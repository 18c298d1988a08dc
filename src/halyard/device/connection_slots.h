// A bound on the adapter's connections at once, for the scripting protocol's connect: beyond
// it a connect waits for a slot (a device that disconnects, a connect that ends) instead of
// failing with the controller's error, up to the request's deadline.
#pragma once

#include <glib.h>
#include <string>

// 0: no bound (the default). Set once at start-up (--max-connections).
void connection_slots_set_bound(int bound);
int connection_slots_bound();

// Held by one connect from the moment it has its slot until it ends.
class connection_slot {
public:
    // Waits until the connected devices other than `address` and the connects holding a slot
    // are fewer than the bound, publishing one "connect-waiting" event if it has to wait, until
    // `deadline` (g_get_monotonic_time; 0: no limit). held() says whether it got the slot.
    connection_slot(const std::string& address, gint64 deadline);
    ~connection_slot();
    connection_slot(const connection_slot&) = delete;
    connection_slot& operator=(const connection_slot&) = delete;

    bool held() const { return held_; }
    int connected_when_refused() const { return connected_; }

private:
    bool held_ = false;
    bool counted_ = false;
    int connected_ = 0;
};
