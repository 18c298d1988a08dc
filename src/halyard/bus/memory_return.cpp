#include "bus/memory_return.h"

#include <atomic>
#include <glib.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

std::atomic<bool> trim_scheduled{false};

gboolean trim_now(gpointer) {
    trim_scheduled.store(false);
    give_back_freed_memory();
    return G_SOURCE_REMOVE;
}

}  // namespace

void memory_return_setup() {
#ifdef __GLIBC__
    // glibc raises its threshold for mapping a block of its own to the largest block freed so
    // far (up to 32 MiB), and its threshold for trimming with it: after one large message every
    // later one lands in the heap and stays there. A fixed threshold keeps large blocks mapped,
    // so that each is returned when it is freed.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BURST_BYTES));
    // Every thread that allocates gets an arena of its own (up to eight per core), and each keeps
    // the pages it once used: the connection threads of the scripting socket come and go, and
    // the daemon would grow by their arenas. Two serve its few busy threads.
    mallopt(M_ARENA_MAX, 2);
#endif
}

void give_back_freed_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void give_back_freed_memory_soon() {
    if (trim_scheduled.exchange(true)) return;
    // A second later: a flood in progress is trimmed once per second, not once per message.
    g_timeout_add(1000, trim_now, nullptr);
}
