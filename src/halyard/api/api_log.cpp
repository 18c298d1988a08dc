#include "api/api_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <glib.h>

#include "api/api_reply.h"

namespace {

std::atomic<bool> at_line_start{true};

void print_and_tee(const gchar* text) {
    // As GLib's own handler does: one write of the whole text, then a flush.
    fputs(text, stdout);
    fflush(stdout);
    const size_t length = strlen(text);
    if (length) at_line_start.store(text[length - 1] == '\n', std::memory_order_relaxed);
    if (reply_sink* sink = reply_active()) sink->log_text(text);
}

// Some reasons (a failed system call, reported with its error) go to standard error.
void printerr_and_tee(const gchar* text) {
    fputs(text, stderr);
    fflush(stderr);
    if (reply_sink* sink = reply_active()) sink->log_text(text);
}

}  // namespace

void api_log_install() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        g_set_print_handler(print_and_tee);
        g_set_printerr_handler(printerr_and_tee);
    });
}

bool api_log_at_line_start() { return at_line_start.load(std::memory_order_relaxed); }
