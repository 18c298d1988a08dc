// The reply of a scripting request: the per-command sink that command bodies hand their records
// and their reason to, and its writer. The records and their renderings are api_records.
#pragma once

#include <atomic>
#include <cstdint>
#include <gio/gio.h>
#include <string>

#include "api/api_records.h"

// The reply of one protocol connection. Lines are buffered and written in batches; progress
// lines and the final result are written at once. A client that has gone costs nothing more,
// and one that stops reading may keep the writer waiting REPLY_STALL_MS in all; then its
// connection is shut and the command runs on without it. The writer never waits while its
// command runs (command_started): a reply that cannot be written holds no turn and no place.
inline constexpr int REPLY_STALL_MS = 3000;
// Replies whose command has ended and whose rest waits for room in the client's socket.
inline constexpr int REPLY_FINISHING_PLACES = 16;
class reply_sink {
public:
    reply_sink(int fd, bool json, bool progress);
    ~reply_sink();
    reply_sink(const reply_sink&) = delete;
    reply_sink& operator=(const reply_sink&) = delete;

    bool json() const { return json_; }
    bool wants_progress() const { return progress_; }
    // When the request's time-out ends (g_get_monotonic_time); 0: no bound. A command that
    // waits for BlueZ (the services of a new connection) waits no longer than this.
    void set_deadline(gint64 deadline) { deadline_ = deadline; }
    gint64 deadline() const { return deadline_; }
    void data(const reply_record& record);
    // A data line of a record rendered before, in this reply's form (render_data).
    void data_rendered(const std::string& rendered);
    void progress(const reply_record& record);
    void message(const char* text);
    // The final line "result STATUS PAYLOAD"; `code` < 0 when no command body ran.
    void result(int status, const char* text, const char* cmd, int code);
    // The last failed bus call of the running command, sent with a failed result.
    void note_bus_error(const GError* error);
    void clear_bus_error();
    // Why the running command failed, in its own words: the `message` of a failed result.
    void set_reason(const std::string& reason) { reason_ = reason; }
    std::string reason() const;
    void flush();
    // True once the daemon shut the connection itself (the client stopped reading): its close
    // is then no cancel of the client's. Any thread.
    bool shut_by_daemon() const { return shut_by_daemon_.load(); }
    // From here the reply is written only as far as the client's socket takes it at once; the
    // rest is kept, in order, until command_ended.
    void command_started();
    // The command has given back its turn and its place: the rest is written with waits for
    // room, the first of which takes one of the REPLY_FINISHING_PLACES places until the sink
    // goes. With none free, a rest that does not fit at once is cut as for a client that
    // stopped reading.
    void command_ended();

private:
    void line(const char* tag, JsonObject* payload, bool text_with_kind);
    void write_out();
    bool may_wait();

    int fd_;
    bool json_;
    bool progress_;
    bool broken_ = false;
    int stall_left_ms_ = REPLY_STALL_MS;
    bool command_running_ = false;
    bool needs_place_ = false;  // after command_ended: a wait takes a finishing place
    bool holds_place_ = false;
    size_t flush_at_;  // data lines are written once the buffer holds this much
    gint64 deadline_ = 0;
    std::string buffer_;
    std::string error_name_;
    std::string error_message_;
    std::string reason_;
    std::atomic<bool> shut_by_daemon_{false};
};

// The reply of the command running on this thread, or null (the command socket's commands).
reply_sink* reply_active();
void reply_set_active(reply_sink* sink);
// False while the last text printed did not end with a line end (some of the command socket's
// lines have none): a line of the protocol's own then starts on a line of its own.
bool reply_log_at_line_start();

// The outcome of a command, for the scripting protocol: its result code (what the body returns,
// as the command socket needs it), its reason, and BlueZ's error where a bus call failed (the
// bus layer hands that to the reply itself). A body gives its reason here, beside its log line,
// never through it: rewording the log changes no script's message. Without a reply (the command
// socket) nothing is formatted or kept. The last reason given before the body returns holds.
void command_reason(const char* format, ...) G_GNUC_PRINTF(1, 2);
// The same with a text, returning `code`: `return command_failed(code, "why");`.
int command_failed(int code, const std::string& reason);

// For command bodies: hand a record to the active reply, if there is one. Build records only
// after reply_active() said yes, so the command socket pays nothing for them.
inline void reply_data(const reply_record& record) {
    if (reply_sink* sink = reply_active()) sink->data(record);
}

// Bytes per second, rounded down; 0 before any time has passed.
gint64 transfer_rate(gint64 bytes, gint64 elapsed_us);

// What a transfer hands to the active reply: progress at most every quarter second (when the
// client asked for it), and one "transfer" record at the end. A no-op without a reply.
class transfer_meter {
public:
    // total < 0: not known. Progress goes out at most every `interval` microseconds.
    explicit transfer_meter(gint64 total, gint64 interval = G_USEC_PER_SEC / 4);
    void sent(gsize bytes);
    void finish();

private:
    void fill(reply_record& record, gint64 now) const;
    gint64 total_;
    gint64 interval_;
    gint64 sent_ = 0;
    gint64 started_;
    gint64 last_progress_;
};
