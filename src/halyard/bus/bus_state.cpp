// The process-wide bus state.
#include "bus/bus_state.h"

#include <mutex>
#include <vector>

GDBusConnection* m_connection = nullptr;
gchar* serv_unique_name = nullptr;
std::atomic<gchar*> m_adapter{nullptr};

namespace {

std::mutex retired_adapters_mutex;
std::vector<gchar*> retired_adapters;  // earlier values of m_adapter, never freed

}  // namespace

void set_adapter_path(const gchar* path) {
    gchar* previous = m_adapter.exchange(g_strdup(path));
    if (!previous) return;
    std::lock_guard lock(retired_adapters_mutex);
    retired_adapters.push_back(previous);
}
