#include "api/api_reply.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bus/bus.h"
#include "bus/bus_error.h"

namespace {

thread_local reply_sink* active_sink = nullptr;

constexpr size_t FLUSH_AT = 32768;

// How many ended commands' replies are waiting for room in their clients' sockets.
std::atomic<int> finishing_replies{0};

}  // namespace

reply_sink::reply_sink(int fd, bool json, bool progress)
    : fd_(fd), json_(json), progress_(progress), flush_at_(FLUSH_AT) {}

reply_sink::~reply_sink() {
    if (command_running_) command_ended();
    flush();
    if (holds_place_) finishing_replies.fetch_sub(1);
}

void reply_sink::command_started() { command_running_ = true; }

void reply_sink::command_ended() {
    command_running_ = false;
    needs_place_ = true;
}

void reply_sink::line(const char* tag, JsonObject* payload, bool text_with_kind) {
    buffer_ += tag;
    buffer_ += ' ';
    buffer_ += json_ ? render_json(payload) : render_text(payload, text_with_kind);
    buffer_ += '\n';
}

void reply_sink::data(const reply_record& record) {
    line("data", record.object(), true);
    if (buffer_.size() >= flush_at_) write_out();
}

void reply_sink::data_rendered(const std::string& rendered) {
    buffer_ += "data ";
    buffer_ += rendered;
    buffer_ += '\n';
    if (buffer_.size() >= flush_at_) write_out();
}


void reply_sink::progress(const reply_record& record) {
    if (!progress_) return;
    line("progress", record.object(), false);
    write_out();
}

void reply_sink::message(const char* text) {
    // One line per message whatever the text holds.
    const std::string flat = render_one_line(text);
    if (json_) {
        reply_record record("message");
        record.set("message", flat.c_str());
        line("message", record.object(), false);
    } else {
        buffer_ += "message " + flat + "\n";
    }
}

void reply_sink::note_bus_error(const GError* error) {
    if (!error) return;
    bus_failure failure = bus_failure_of(error);
    error_name_ = std::move(failure.name);
    error_message_ = std::move(failure.message);
}

void reply_sink::clear_bus_error() {
    error_name_.clear();
    error_message_.clear();
}

std::string reply_sink::reason() const { return reason_; }

namespace {

// One line of valid UTF-8, whatever the log held: control characters become blanks.
std::string readable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    g_autofree gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    return valid;
}

}  // namespace

void reply_sink::result(int status, const char* text, const char* cmd, int code) {
    reply_record record("result");
    record.set("status", static_cast<gint64>(status)).set("result", text);
    if (code >= 0) record.set("code", static_cast<gint64>(code));
    if (cmd) record.set("cmd", cmd);
    // Every failure says why: the reason the command gave (never a line of its log), else the
    // result text.
    std::string why;
    if (status != 0) {
        why = readable(reason_);
        if (why.empty()) why = text ? text : "";
        record.set("message", why.c_str());
    }
    if (status != 0 && !error_name_.empty()) {
        JsonObject* error = json_object_new();
        json_object_set_string_member(error, "name", render_valid_utf8(error_name_.c_str()).c_str());
        json_object_set_string_member(error, "message", render_valid_utf8(error_message_.c_str()).c_str());
        record.set_object("error", error);
    }
    std::string tag = "result " + std::to_string(status);
    if (json_) {
        line(tag.c_str(), record.object(), false);
    } else {
        // The readable form: the result text, then BlueZ's error where there is one.
        std::string text_line = text ? text : "";
        if (!why.empty() && why != text_line) text_line += ": " + why;
        if (status != 0 && !error_name_.empty()) text_line += " (" + error_name_ + ": " + error_message_ + ")";
        buffer_ += tag + " " + render_one_line(text_line.c_str()) + "\n";
    }
    write_out();
}

void reply_sink::flush() { write_out(); }

bool reply_sink::may_wait() {
    if (command_running_) return false;
    if (!needs_place_ || holds_place_) return true;
    if (finishing_replies.fetch_add(1) < REPLY_FINISHING_PLACES) {
        holds_place_ = true;
        return true;
    }
    finishing_replies.fetch_sub(1);
    return false;
}

void reply_sink::write_out() {
    size_t offset = 0;
    while (!broken_ && offset < buffer_.size()) {
        const ssize_t sent =
            send(fd_, buffer_.data() + offset, buffer_.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            offset += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        // While the command runs, nobody waits for this client: the rest goes out later.
        if (full && command_running_) break;
        if (full && stall_left_ms_ > 0 && may_wait()) {
            // The client's socket is full: wait for room, out of what is left of the stall budget.
            const auto before = std::chrono::steady_clock::now();
            pollfd writable = {fd_, POLLOUT, 0};
            const int ready = poll(&writable, 1, stall_left_ms_);
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - before).count();
            stall_left_ms_ -= static_cast<int>(std::max<long>(waited, ready == 0 ? stall_left_ms_ : 0));
            if (ready < 0 && errno != EINTR) broken_ = true;
            continue;
        }
        if (full) {
            g_print("api: the client stopped reading its reply; its connection is closed\n");
            shut_by_daemon_.store(true);
            shutdown(fd_, SHUT_RDWR);
        }
        broken_ = true;  // the client went away; the command still runs to its end
    }
    if (broken_)
        buffer_.clear();
    else
        buffer_.erase(0, offset);
    flush_at_ = buffer_.size() + FLUSH_AT;
}

gint64 transfer_rate(gint64 bytes, gint64 elapsed_us) {
    if (bytes <= 0 || elapsed_us <= 0) return 0;
    return static_cast<gint64>(static_cast<double>(bytes) * G_USEC_PER_SEC / static_cast<double>(elapsed_us));
}

reply_sink* reply_active() { return active_sink; }

namespace {

// A scripting client learns BlueZ's error name and message from its command's result.
void note_failure_to_active_sink(const GError* error) {
    if (reply_sink* sink = active_sink) sink->note_bus_error(error);
}

}  // namespace

namespace {

// The daemon's log, printed as GLib's own handler prints it; the handler notes whether the last
// text ended its line, so that a line of the protocol's own starts on a line of its own. The
// log never reaches a reply: a command gives its reason itself (command_reason).
std::atomic<bool> log_at_line_start{true};

void print_noting_line_ends(const gchar* text) {
    // As GLib's own handler does: one write of the whole text, then a flush.
    fputs(text, stdout);
    fflush(stdout);
    const size_t length = strlen(text);
    if (length) log_at_line_start.store(text[length - 1] == '\n', std::memory_order_relaxed);
}

// Once; safe while other threads print (GLib reads the handlers under its own lock).
void note_line_ends() {
    static std::once_flag installed;
    std::call_once(installed, [] { g_set_print_handler(print_noting_line_ends); });
}

}  // namespace

bool reply_log_at_line_start() { return log_at_line_start.load(std::memory_order_relaxed); }

void command_reason(const char* format, ...) {
    reply_sink* sink = active_sink;
    if (!sink) return;  // the command socket: nobody to tell
    va_list arguments;
    va_start(arguments, format);
    g_autofree gchar* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    std::string reason = text;
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    sink->set_reason(reason);
}

int command_failed(int code, const std::string& reason) {
    if (reply_sink* sink = active_sink) sink->set_reason(reason);
    return code;
}

void reply_set_active(reply_sink* sink) {
    if (sink) {
        bus_on_call_failure(note_failure_to_active_sink);
        note_line_ends();
    }
    active_sink = sink;
}

transfer_meter::transfer_meter(gint64 total, gint64 interval)
    : total_(total), interval_(interval), started_(g_get_monotonic_time()), last_progress_(started_) {}

void transfer_meter::fill(reply_record& record, gint64 now) const {
    // Whole numbers only: microseconds and bytes per second print exactly in every rendering.
    const gint64 elapsed_us = now - started_;
    record.set("bytes", sent_);
    if (total_ >= 0)
        record.set("total", total_);
    record.set("elapsed_us", elapsed_us).set("rate", transfer_rate(sent_, elapsed_us));
}

void transfer_meter::sent(gsize bytes) {
    sent_ += static_cast<gint64>(bytes);
    reply_sink* sink = reply_active();
    if (!sink || !sink->wants_progress()) return;
    const gint64 now = g_get_monotonic_time();
    if (now - last_progress_ < interval_) return;
    last_progress_ = now;
    reply_record record("progress");
    fill(record, now);
    const gint64 elapsed_us = now - started_;
    if (total_ >= 0 && sent_ > 0 && elapsed_us > 0)
        record.set("left_us", static_cast<gint64>(static_cast<double>(total_ - sent_) *
                                                  static_cast<double>(elapsed_us) / static_cast<double>(sent_)));
    sink->progress(record);
}

void transfer_meter::finish() {
    if (!reply_active()) return;
    reply_record record("transfer");
    fill(record, g_get_monotonic_time());
    reply_data(record);
}