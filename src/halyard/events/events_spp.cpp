// The Serial Port's events: connections opened and ended, data received, file transfers.
#include <bluetooth/bluetooth.h>
#include <mutex>
#include <string>

#include "events/daemon_events.h"
#include "events/daemon_events_internal.h"
#include "events/event_hub.h"

namespace {

// The SPP peers, by side, as their connections were opened.
std::mutex spp_mutex;
std::string spp_peer[2];

const char* side_name(bool server) { return server ? "server" : "client"; }


}  // namespace

void events_spp_opened(bool server, const bdaddr_t* peer) {
    char address[18] = "";
    if (peer) ba2str(peer, address);
    {
        std::lock_guard lock(spp_mutex);
        spp_peer[server] = address;
    }
    if (!event_hub_active()) return;
    event e("spp-connected");
    e.text("side", side_name(server)).text("address", address[0] ? address : nullptr);
    event_publish(std::move(e));
}

spp_reader_events::spp_reader_events(bool server) : server_(server) {
    std::lock_guard lock(spp_mutex);
    address_ = spp_peer[server];
}

// Runs when the reader returns and when it is cancelled (the unwinding runs destructors).
spp_reader_events::~spp_reader_events() {
    if (!event_hub_active()) return;
    event e("spp-disconnected");
    e.text("side", side_name(server_)).text("address", event_or_null(address_));
    e.text("by", by_peer_ ? "peer" : "local");
    event_publish(std::move(e));
}

void spp_reader_events::received(const void* data, size_t length) {
    if (!event_hub_active()) return;
    event e("spp-data");
    e.text("side", side_name(server_)).text("address", event_or_null(address_));
    e.number("length", static_cast<int64_t>(length));
    e.bytes("data", data, length);
    event_publish(std::move(e));
}

spp_transfer_events::spp_transfer_events(const char* path, long long size)
    : size_(size), started_(g_get_monotonic_time()) {
    if (!event_hub_active()) return;
    event e("spp-transfer-started");
    e.text("path", path).number("total", size);
    event_publish(std::move(e));
}

void spp_transfer_events::sent(size_t length) {
    const long long before = sent_;
    sent_ += static_cast<long long>(length);
    if (!event_hub_active() || before / SPP_PROGRESS_STEP == sent_ / SPP_PROGRESS_STEP) return;
    event e("spp-transfer-progress");
    e.number("bytes", sent_).number("total", size_);
    e.number("elapsed_us", g_get_monotonic_time() - started_);
    event_publish(std::move(e));
}

spp_transfer_events::~spp_transfer_events() {
    if (!event_hub_active()) return;
    event e("spp-transfer-finished");
    e.number("bytes", sent_).number("total", size_).boolean("ok", ok_);
    e.number("elapsed_us", g_get_monotonic_time() - started_);
    event_publish(std::move(e));
}
