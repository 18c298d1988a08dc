#include "bus/catch_up.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "bus/bus_names.h"

struct catch_up_ticket {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    GDBusMessage* ping = nullptr;  // until it is sent: how the outgoing filter knows it
    guint32 serial = 0;            // once it is sent

    void end() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        ended_cv.notify_all();
    }
};

namespace {

catch_up_ledger ledger;
GDBusConnection* connection = nullptr;  // set before the main loop runs

// Barriers whose Ping is on its way, guarded by their own mutex (the filter takes it in GDBus's
// worker, for as long as it looks through them).
std::mutex pending_mutex;
std::vector<std::shared_ptr<catch_up_ticket>> pending;

// Taken around the hand-over of a ticket to the main loop. GLib's queue of the main context
// orders it already, but GLib's locks are futexes that ThreadSanitizer does not see; this one it
// does, so the daemon's own accesses to the ticket stay checked rather than suppressed.
std::mutex handover_mutex;

struct main_loop_barrier {
    std::shared_ptr<catch_up_ticket> ticket;
    uint64_t target = 0;  // what the filter had counted (0: nothing to write off)
};

gboolean main_loop_reached(gpointer data) {
    { std::lock_guard handed(handover_mutex); }
    auto* barrier = static_cast<main_loop_barrier*>(data);
    ledger.main_loop_passed(barrier->target);
    barrier->ticket->end();
    return G_SOURCE_REMOVE;
}

void main_loop_barrier_free(gpointer data) { delete static_cast<main_loop_barrier*>(data); }

void end_in_main_loop(std::shared_ptr<catch_up_ticket> ticket, uint64_t target) {
    main_loop_barrier* barrier;
    {
        std::lock_guard handing(handover_mutex);
        barrier = new main_loop_barrier{std::move(ticket), target};
    }
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, main_loop_reached, barrier, main_loop_barrier_free);
}

// The signals whose subscriptions feed the copy, by interface and member; the filter counts
// every one of them, a superset of what those subscriptions take.
bool feeds_copy(GDBusMessage* message) {
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    if (!interface || !member) return false;
    if (strcmp(interface, PROPERTIES_IFACE) == 0) return strcmp(member, "PropertiesChanged") == 0;
    if (strcmp(interface, OBJECT_MANAGER_IFACE) == 0)
        return strcmp(member, "InterfacesAdded") == 0 || strcmp(member, "InterfacesRemoved") == 0;
    if (strcmp(interface, "org.freedesktop.DBus") == 0 && strcmp(member, "NameOwnerChanged") == 0)
        return g_strcmp0(g_dbus_message_get_arg0(message), BLUEZ_BUS_NAME) == 0;
    return false;
}

std::shared_ptr<catch_up_ticket> take_pending(guint32 reply_serial) {
    std::lock_guard lock(pending_mutex);
    auto at = std::find_if(pending.begin(), pending.end(), [&](const auto& ticket) {
        return ticket->serial == reply_serial && !ticket->ping;
    });
    if (at == pending.end()) return nullptr;
    std::shared_ptr<catch_up_ticket> ticket = std::move(*at);
    pending.erase(at);
    return ticket;
}

// GDBus's worker thread, for every message in and out, in the order of the wire.
GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming) {
        // A barrier's Ping about to be written: its serial is known from here, and no reply can
        // come before.
        if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        std::lock_guard lock(pending_mutex);
        for (const auto& ticket : pending)
            if (ticket->ping == message) {
                ticket->serial = g_dbus_message_get_serial(message);
                ticket->ping = nullptr;
            }
        return message;
    }
    switch (g_dbus_message_get_message_type(message)) {
        case G_DBUS_MESSAGE_TYPE_SIGNAL:
            if (feeds_copy(message)) ledger.signal_arrived();
            return message;
        case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
        case G_DBUS_MESSAGE_TYPE_ERROR: {
            if (g_strcmp0(g_dbus_message_get_sender(message), DBUS_BUS_NAME) != 0) return message;
            std::shared_ptr<catch_up_ticket> ticket = take_pending(g_dbus_message_get_reply_serial(message));
            if (!ticket) return message;
            uint64_t target = 0;
            if (ledger.caught_up(&target))
                ticket->end();
            else
                end_in_main_loop(std::move(ticket), target);
            // Nobody else waits for this reply.
            g_object_unref(message);
            return nullptr;
        }
        default:
            return message;
    }
}

}  // namespace

catch_up_signal_taken::~catch_up_signal_taken() { ledger.signal_taken(); }

void catch_up_install(GDBusConnection* bus) {
    connection = bus;
    g_dbus_connection_add_filter(connection, filter, nullptr, nullptr);
}

std::shared_ptr<catch_up_ticket> catch_up_start() {
    auto ticket = std::make_shared<catch_up_ticket>();
    if (!connection) {
        end_in_main_loop(ticket, 0);
        return ticket;
    }
    g_autoptr(GDBusMessage) ping =
        g_dbus_message_new_method_call(DBUS_BUS_NAME, "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping");
    {
        std::lock_guard lock(pending_mutex);
        ticket->ping = ping;
        pending.push_back(ticket);
    }
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_send_message(connection, ping, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error)) {
        {
            std::lock_guard lock(pending_mutex);
            std::erase(pending, ticket);
        }
        ticket->end();
    }
    return ticket;
}

bool catch_up_wait(const std::shared_ptr<catch_up_ticket>& ticket, int timeout_ms) {
    bool ended;
    {
        std::unique_lock lock(ticket->mutex);
        ended = ticket->ended_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ticket->ended; });
    }
    if (!ended) {
        // Its reply may never come (the bus daemon went): it is not looked for any more.
        std::lock_guard lock(pending_mutex);
        std::erase(pending, ticket);
    }
    return ended;
}
