#include "events/event_hub.h"

#include "common/identifiers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <glib.h>
#include <json-glib/json-glib.h>

#include "decoding/advert_decoded.h"
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bus/memory_return.h"

event::event(const char* kind, size_t fields) : kind_(kind) { fields_.reserve(fields); }

event& event::text(const char* name, const char* value) {
    field f{name, value ? type::text : type::null, value ? value : ""};
    fields_.push_back(std::move(f));
    return *this;
}

event& event::number(const char* name, int64_t value) {
    field f{name, type::number, {}};
    f.number = value;
    fields_.push_back(std::move(f));
    return *this;
}

event& event::boolean(const char* name, bool value) {
    field f{name, type::boolean, {}};
    f.flag = value;
    fields_.push_back(std::move(f));
    return *this;
}

event& event::bytes(const char* name, const void* data, size_t length) {
    field f{name, type::bytes, std::string(static_cast<const char*>(data), data ? length : 0)};
    fields_.push_back(std::move(f));
    return *this;
}

event& event::strings(const char* name, std::vector<std::string> items) {
    field f{name, type::strings, {}};
    f.items = std::move(items);
    fields_.push_back(std::move(f));
    return *this;
}

event& event::map(const char* name, std::vector<std::pair<std::string, std::string>> entries) {
    field f{name, type::map, {}};
    f.items.reserve(entries.size() * 2);
    for (auto& [entry, text] : entries) {
        f.items.push_back(std::move(entry));
        f.items.push_back(std::move(text));
    }
    fields_.push_back(std::move(f));
    return *this;
}

namespace {

std::string hex_text(const std::string& raw) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The value of a field as text: what matches compare with and the text rendering shows.
std::string field_text(const event::field& f) {
    switch (f.kind) {
    case event::type::text: return f.text;
    case event::type::number: return std::to_string(f.number);
    case event::type::boolean: return f.flag ? "true" : "false";
    case event::type::bytes: return hex_text(f.text);
    case event::type::null: return "";
    case event::type::strings: {
        std::string joined;
        for (const auto& item : f.items) joined += (joined.empty() ? "" : ",") + item;
        return joined;
    }
    case event::type::map: {
        std::string joined;
        for (size_t i = 0; i + 1 < f.items.size(); i += 2)
            joined += (joined.empty() ? "" : ",") + f.items[i] + "=" + f.items[i + 1];
        return joined;
    }
    }
    return "";
}

// Rendered for every event line: formatted in place, without GLib's date objects.
std::string time_text(int64_t wall_us) {
    const time_t seconds = static_cast<time_t>(wall_us / G_USEC_PER_SEC);
    struct tm utc;
    char text[64];
    // GLib's dates end at the year 9999, as did this stamp.
    if (!gmtime_r(&seconds, &utc) || utc.tm_year + 1900 < 1 || utc.tm_year + 1900 > 9999 ||
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc) == 0)
        return "-";
    const size_t length = strlen(text);
    g_snprintf(text + length, sizeof text - length, ".%06dZ", static_cast<int>(wall_us % G_USEC_PER_SEC));
    return text;
}

// Text outside plain printable words is quoted and escaped, so a line splits at blanks.
std::string text_value(const std::string& value) {
    bool plain = !value.empty();
    for (unsigned char c : value)
        if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\') plain = false;
    if (plain) return value;
    g_autofree gchar* escaped = g_strescape(value.c_str(), nullptr);
    // g_strescape stops at a zero byte; such text only comes from bytes fields, shown as hex.
    return std::string("\"") + escaped + "\"";
}

// A JSON string of `text`; text that is not UTF-8 is repaired first (json-glib would write it
// as it is).
JsonNode* string_node(const std::string& text) {
    JsonNode* node = json_node_alloc();
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        json_node_init_string(node, text.c_str());
    } else {
        g_autofree gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        json_node_init_string(node, valid);
    }
    return node;
}

// Member names are set as they are, values repaired; a name given twice keeps its first place
// and takes the last value (json-glib's objects).
JsonNode* object_node(int64_t wall_us, uint64_t seq, const char* kind, const std::vector<event::field>& fields,
                      const decoded_advert* decoded) {
    JsonObject* object = json_object_new();
    // "kind" first, as in every record of the protocol: a reader can dispatch on it at once.
    json_object_set_string_member(object, "kind", kind);
    json_object_set_string_member(object, "time", time_text(wall_us).c_str());
    json_object_set_int_member(object, "seq", static_cast<gint64>(seq));
    for (const auto& f : fields) {
        JsonNode* value = nullptr;
        switch (f.kind) {
        case event::type::text: value = string_node(f.text); break;
        case event::type::number: value = json_node_init_int(json_node_alloc(), f.number); break;
        case event::type::boolean: value = json_node_init_boolean(json_node_alloc(), f.flag); break;
        case event::type::bytes: value = json_node_init_string(json_node_alloc(), hex_text(f.text).c_str()); break;
        case event::type::null: value = json_node_init_null(json_node_alloc()); break;
        case event::type::strings: {
            JsonArray* items = json_array_sized_new(static_cast<guint>(f.items.size()));
            for (const auto& item : f.items) json_array_add_element(items, string_node(item));
            value = json_node_init_array(json_node_alloc(), items);
            json_array_unref(items);
            break;
        }
        case event::type::map: {
            JsonObject* entries = json_object_new();
            for (size_t i = 0; i + 1 < f.items.size(); i += 2) {
                g_autofree gchar* name = g_utf8_make_valid(f.items[i].data(), static_cast<gssize>(f.items[i].size()));
                json_object_set_member(entries, name, string_node(f.items[i + 1]));
            }
            value = json_node_init_object(json_node_alloc(), entries);
            json_object_unref(entries);
            break;
        }
        }
        json_object_set_member(object, f.name.c_str(), value);
    }
    if (decoded) json_object_set_object_member(object, "decoded", advert_decoded_object(*decoded));
    JsonNode* root = json_node_init_object(json_node_alloc(), object);
    json_object_unref(object);
    return root;
}

// `prefix`, the event as JSON, then `suffix`: one line written into one buffer.
std::string render_json(int64_t wall_us, uint64_t seq, const char* kind, const std::vector<event::field>& fields,
                        const std::string& prefix = {}, const char* suffix = "", const decoded_advert* decoded = nullptr) {
    g_autoptr(JsonNode) root = object_node(wall_us, seq, kind, fields, decoded);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_root(generator, root);
    g_autoptr(GString) text = g_string_sized_new(prefix.size() + 512);
    g_string_append_len(text, prefix.data(), static_cast<gssize>(prefix.size()));
    json_generator_to_gstring(generator, text);
    g_string_append(text, suffix);
    return std::string(text->str, text->len);
}

}  // namespace

std::string event_render_json(const event& e, bool decoded) {
    return render_json(e.wall_us, e.seq, e.kind().c_str(), e.fields(), {}, "", decoded ? e.decoded.get() : nullptr);
}

std::string event_render_text(const event& e, bool decoded) {
    std::string line = time_text(e.wall_us) + " " + e.kind();
    for (const auto& f : e.fields()) {
        line += ' ';
        line += f.name;
        line += '=';
        const bool none = f.kind == event::type::null || (f.kind == event::type::strings && f.items.empty());
        if (f.kind == event::type::map)
            line += f.items.empty() ? std::string("{}") : '{' + text_value(field_text(f)) + '}';
        else
            line += none ? std::string("-") : text_value(field_text(f));
    }
    if (decoded && e.decoded) line += " decoded={" + text_value(advert_decoded_text(*e.decoded)) + '}';
    return line;
}

namespace {

bool kind_in(std::string_view kind, const std::vector<std::string>& kinds) {
    if (kinds.empty()) return true;
    for (const std::string_view wanted : kinds) {
        if (wanted == kind) return true;
        // "spp-*" stands for every kind that starts with "spp-".
        if (!wanted.empty() && wanted.back() == '*' &&
            kind.substr(0, wanted.size() - 1) == wanted.substr(0, wanted.size() - 1))
            return true;
    }
    return false;
}

}  // namespace

bool event_kind_wanted(const std::string& kind, const event_watch& request) { return kind_in(kind, request.kinds); }

namespace {

bool is_field_name(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!g_ascii_isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

bool same_text(const std::string& a, const std::string& b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The whole field's text, one item of a strings field, or for a map one "NAME=TEXT" entry or
// one TEXT.
bool field_holds(const event::field& f, const std::string& value) {
    if (f.kind == event::type::strings) {
        for (const auto& item : f.items)
            if (same_text(item, value)) return true;
        return false;
    }
    const std::string text = field_text(f);
    if (same_text(text, value)) return true;
    if (f.kind == event::type::map) {
        for (size_t i = 0; i + 1 < f.items.size(); i += 2)
            if (same_text(f.items[i + 1], value) || same_text(f.items[i] + "=" + f.items[i + 1], value)) return true;
        return false;
    }
    // A UUID may be asked for in its 16- or 32-bit form ("2a37", "0x2A37").
    return f.kind == event::type::text && text.size() == 36 && value.size() < 36 &&
           same_text(text, bt_uuid_expand(value));
}

}  // namespace

bool event_matches(const event& e, const event_watch& request) {
    for (const auto& match : request.matches) {
        const size_t equals = match.find('=');
        bool found = false;
        if (equals != std::string::npos && is_field_name(match.substr(0, equals))) {
            const std::string name = match.substr(0, equals);
            const std::string value = match.substr(equals + 1);
            for (const auto& f : e.fields())
                if (f.name == name && field_holds(f, value)) found = true;
        } else {
            for (const auto& f : e.fields())
                if (f.kind != event::type::null && field_holds(f, match)) found = true;
        }
        if (!found) return false;
    }
    return true;
}

namespace {

using shared_line = std::shared_ptr<const std::string>;

struct watcher {
    uint64_t id = 0;
    int fd = -1;
    event_watch request;
    std::deque<shared_line> queue;
    size_t queued_bytes = 0;
    size_t offset = 0;  // bytes of queue.front() already written
    uint64_t lost = 0;
    bool finishing = false;  // a wait that ended: no more events, close once written
    bool dead = false;
    bool reading = true;  // false once the peer shut its sending side
    gint64 deadline = 0;  // monotonic microseconds; 0 for none (once finishing: to be written by)
};

struct wanted {
    uint64_t id;
    std::vector<std::string> kinds;
    bool decoded;
};

struct hub {
    std::mutex mutex;
    std::vector<std::unique_ptr<event>> inbox;
    size_t inbox_bytes = 0;
    uint64_t dropped_unseen = 0;  // dropped since the writer last took the inbox
    std::vector<std::unique_ptr<watcher>> arriving;
    bool started = false;
    bool wake_pending = false;
    int wake_fd = -1;
    uint64_t next_seq = 1;
    uint64_t next_watcher_id = 1;
    uint64_t published = 0;
    uint64_t dropped = 0;
    // The kinds each connected watcher asked for (an empty list: every kind), by watcher id, so
    // that a producer need not build an event that no watcher would take. Under a mutex of its
    // own: producers ask on every event, the writer changes it only as watchers come and go.
    std::mutex wanted_mutex;
    std::vector<wanted> wanted_kinds;
};

hub& the_hub() {
    static hub* instance = new hub;  // never destroyed: producers may publish during exit
    return *instance;
}

std::atomic<size_t> watcher_count{0};
std::atomic<size_t> decoded_watchers{0};  // of those, the ones that asked for decoded adverts
std::atomic<uint64_t> lost_total{0};
std::atomic<uint64_t> handled_total{0};
// Bytes of the event lines that some watcher's queue (or the writer) still holds, each line
// counted once however many watchers share it; and the watchers disconnected to keep it low.
std::atomic<size_t> line_bytes{0};
std::atomic<uint64_t> shed_total{0};

void forget_wanted(uint64_t id) {
    hub& h = the_hub();
    std::lock_guard lock(h.wanted_mutex);
    for (auto it = h.wanted_kinds.begin(); it != h.wanted_kinds.end(); ++it)
        if (it->id == id) {
            if (it->decoded) decoded_watchers.fetch_sub(1, std::memory_order_relaxed);
            h.wanted_kinds.erase(it);
            return;
        }
}

// An event line whose bytes count towards line_bytes while it lives.
shared_line counted_line(std::string text) {
    const size_t size = text.size() + EVENT_LINE_OVERHEAD;
    line_bytes.fetch_add(size, std::memory_order_relaxed);
    return shared_line(new const std::string(std::move(text)), [size](const std::string* line) {
        line_bytes.fetch_sub(size, std::memory_order_relaxed);
        delete line;
    });
}

size_t approximate_size(const event& e) {
    size_t size = sizeof(event) + e.kind().size();
    for (const auto& f : e.fields()) size += sizeof(event::field) + f.name.size() + f.text.size() * 2;
    if (e.decoded) size += sizeof(decoded_advert) + e.decoded->measurements.size() * (sizeof(measurement) + 32);
    return size;
}

void wake(hub& h) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(h.wake_fd, &one, sizeof one);
}

std::string lost_line(const watcher& w, uint64_t count) {
    g_autofree gchar* message = g_strdup_printf("events lost: %" G_GUINT64_FORMAT, count);
    if (!w.request.json) return w.request.line_prefix + message + "\n";
    std::vector<event::field> fields;
    event::field n{"count", event::type::number, {}};
    n.number = static_cast<int64_t>(count);
    fields.push_back(n);
    fields.push_back(event::field{"message", event::type::text, message});
    return render_json(g_get_real_time(), 0, "events-lost", fields, w.request.line_prefix, "\n");
}

// The bytes a queued line holds: its text and its bookkeeping.
size_t entry_bytes(const std::string& line) { return line.size() + EVENT_LINE_OVERHEAD; }

bool has_room(const watcher& w, size_t lines, size_t bytes) {
    return w.queue.size() + lines <= EVENT_WATCHER_QUEUE_LINES &&
           w.queued_bytes + bytes <= EVENT_WATCHER_QUEUE_BYTES;
}

void push(watcher& w, shared_line line) {
    w.queued_bytes += entry_bytes(*line);
    w.queue.push_back(std::move(line));
}

// After a loss a watcher takes events again once its queue has drained to half, so that one
// that reads slowly gets one notice per stretch of losses rather than one per event.
bool may_resume(const watcher& w) {
    return w.queue.size() <= EVENT_WATCHER_QUEUE_LINES / 2 &&
           w.queued_bytes <= EVENT_WATCHER_QUEUE_BYTES / 2;
}

void lose(watcher& w, uint64_t count) {
    w.lost += count;
    lost_total.fetch_add(count, std::memory_order_relaxed);
}

// Puts the "events lost" notice in the queue once the watcher may take events again.
void tell_losses(watcher& w) {
    if (w.lost == 0 || w.finishing || !may_resume(w)) return;
    push(w, std::make_shared<const std::string>(lost_line(w, w.lost)));
    w.lost = 0;
}

void enqueue(watcher& w, const shared_line& line) {
    tell_losses(w);
    if (w.lost > 0 || !has_room(w, 1, entry_bytes(*line))) {
        lose(w, 1);
        return;
    }
    push(w, line);
}

void finish(watcher& w, const std::string& tail) {
    if (!tail.empty()) push(w, std::make_shared<const std::string>(tail));
    w.finishing = true;
    // A client that stops reading cannot keep the place of a wait that is over.
    w.deadline = g_get_monotonic_time() + EVENT_FINISH_WAIT_MS * 1000;
}

// One line of `e` after `prefix`.
std::string line_text(const event& e, bool json, bool decoded, const std::string& prefix) {
    if (json)
        return render_json(e.wall_us, e.seq, e.kind().c_str(), e.fields(), prefix, "\n", decoded ? e.decoded.get() : nullptr);
    return prefix + event_render_text(e, decoded) + "\n";
}

shared_line render_line(const watcher& w, const event& e) {
    return counted_line(line_text(e, w.request.json, w.request.decoded, w.request.line_prefix));
}

void dispatch(std::vector<std::unique_ptr<watcher>>& watchers, const event& e) {
    if (e.target) {
        for (auto& w : watchers) {
            if (w->id != e.target) continue;
            if (w->request.once && !w->finishing && !w->dead) {
                push(*w, render_line(*w, e));
                finish(*w, w->request.matched_tail);
            }
            break;
        }
        return;
    }
    // One line per form, shared by the watchers that take it: JSON or text, with the decoded
    // form or without (the same line when the event has none).
    shared_line lines[2][2];
    for (auto& w : watchers) {
        if (w->finishing || w->dead) continue;
        if (!event_kind_wanted(e.kind(), w->request) || !event_matches(e, w->request)) continue;
        const bool decoded = w->request.decoded && e.decoded;
        shared_line& cached = lines[w->request.json][decoded];
        shared_line line;
        if (w->request.line_prefix == "event ") {
            if (!cached)
                cached = counted_line(line_text(e, w->request.json, decoded, w->request.line_prefix));
            line = cached;
        } else {
            line = render_line(*w, e);
        }
        if (w->request.once) {
            push(*w, line);  // the one event a wait is for is never dropped
            finish(*w, w->request.matched_tail);
        } else {
            enqueue(*w, line);
        }
    }
}

// Watchers that stopped reading at different moments hold different lines: when all of them
// together pass the bound, the watcher with the longest queue is disconnected (a wait's event
// is kept), so that many stalled watchers cannot add up to a large daemon.
void shed(std::vector<std::unique_ptr<watcher>>& watchers) {
    while (line_bytes.load(std::memory_order_relaxed) > EVENT_TOTAL_LINE_BYTES) {
        watcher* longest = nullptr;
        for (auto& w : watchers)
            if (!w->dead && !w->finishing && (!longest || w->queue.size() > longest->queue.size()))
                longest = w.get();
        if (!longest || longest->queue.empty()) return;
        longest->dead = true;
        longest->queue.clear();
        longest->queued_bytes = 0;
        longest->offset = 0;
        shed_total.fetch_add(1, std::memory_order_relaxed);
    }
}

// Writes as much of the queue as the socket takes, many lines per call.
void flush(watcher& w) {
    constexpr size_t batch = 64;
    while (!w.queue.empty() && !w.dead) {
        iovec parts[batch];
        size_t count = 0;
        for (auto it = w.queue.begin(); it != w.queue.end() && count < batch; ++it, ++count) {
            const std::string& line = **it;
            const size_t skip = count == 0 ? w.offset : 0;
            parts[count].iov_base = const_cast<char*>(line.data() + skip);
            parts[count].iov_len = line.size() - skip;
        }
        msghdr message = {};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        const ssize_t sent = sendmsg(w.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) w.dead = true;
            return;
        }
        size_t left = static_cast<size_t>(sent);
        while (left > 0) {
            const size_t rest = w.queue.front()->size() - w.offset;
            if (left < rest) {
                w.offset += left;
                return;  // the socket is full
            }
            left -= rest;
            w.offset = 0;
            w.queued_bytes -= entry_bytes(*w.queue.front());
            w.queue.pop_front();
        }
    }
}

void* run_hub(void*) {
    hub& h = the_hub();
    std::vector<std::unique_ptr<watcher>> watchers;
    std::vector<std::unique_ptr<event>> events;
    std::vector<std::unique_ptr<watcher>> arrived;
    std::vector<pollfd> fds;
    // The most line bytes held since the heap was last given back: once the queues hold a good
    // deal less, or a burst of large events went through, the memory they took is returned.
    size_t held_peak = 0;
    for (;;) {
        uint64_t dropped_now = 0;
        size_t burst_bytes = 0;
        {
            std::lock_guard lock(h.mutex);
            events.swap(h.inbox);
            arrived.swap(h.arriving);
            h.inbox_bytes = 0;
            dropped_now = h.dropped_unseen;
            h.dropped_unseen = 0;
        }
        const gint64 now = g_get_monotonic_time();
        for (auto& w : arrived) {
            if (w->request.once && w->request.timeout_s > 0)
                w->deadline = now + static_cast<gint64>(w->request.timeout_s * G_USEC_PER_SEC);
            watchers.push_back(std::move(w));
        }
        arrived.clear();
        handled_total.fetch_add(dropped_now, std::memory_order_relaxed);
        if (dropped_now) {
            for (auto& w : watchers)
                if (!w->finishing) lose(*w, dropped_now);
        }
        // A long burst goes out in slices, so that watchers are written to while it is handed
        // round rather than only after all of it is queued.
        for (size_t i = 0; i < events.size(); ++i) {
            burst_bytes += approximate_size(*events[i]);
            dispatch(watchers, *events[i]);
            held_peak = std::max(held_peak, line_bytes.load(std::memory_order_relaxed));
            shed(watchers);
            if (!events[i]->target) handled_total.fetch_add(1, std::memory_order_relaxed);
            if (i % 256 == 255)
                for (auto& w : watchers) flush(*w);
        }
        events.clear();
        if (events.capacity() > 4096) events.shrink_to_fit();  // the inbox of a burst that is over

        gint64 next_deadline = 0;
        for (auto& w : watchers) {
            if (w->deadline && !w->finishing) {
                if (w->deadline <= now)
                    finish(*w, w->request.timeout_tail);
                else if (!next_deadline || w->deadline < next_deadline)
                    next_deadline = w->deadline;
            } else if (w->finishing) {
                if (w->deadline <= now)
                    w->dead = true;  // its end was never read: the connection closes without it
                else if (!next_deadline || w->deadline < next_deadline)
                    next_deadline = w->deadline;
            }
            flush(*w);
            tell_losses(*w);
            flush(*w);
        }
        // A wait that has written everything, and every watcher whose peer has gone, leaves.
        for (auto it = watchers.begin(); it != watchers.end();) {
            watcher& w = **it;
            if (w.dead || (w.finishing && w.queue.empty())) {
                forget_wanted(w.id);
                close(w.fd);
                it = watchers.erase(it);
                watcher_count.fetch_sub(1, std::memory_order_relaxed);
            } else {
                ++it;
            }
        }
        const size_t held = line_bytes.load(std::memory_order_relaxed);
        if (burst_bytes >= LARGE_BURST_BYTES || held_peak >= held + LARGE_BURST_BYTES) {
            give_back_freed_memory_soon();
            held_peak = held;
        }

        fds.clear();
        fds.push_back(pollfd{h.wake_fd, POLLIN, 0});
        for (auto& w : watchers) {
            short wanted = w->reading ? POLLIN : 0;
            if (!w->queue.empty()) wanted |= POLLOUT;
            fds.push_back(pollfd{w->fd, wanted, 0});
        }
        int timeout_ms = -1;
        if (next_deadline) {
            const gint64 wait_us = next_deadline - g_get_monotonic_time();
            timeout_ms = wait_us <= 0 ? 0 : static_cast<int>((wait_us + 999) / 1000);
        }
        {
            // What came while the writer was busy is taken without a wake-up: producers write
            // to the eventfd only once the writer has said it will sleep.
            std::lock_guard lock(h.mutex);
            if (!h.inbox.empty() || !h.arriving.empty() || h.dropped_unseen)
                timeout_ms = 0;
            else
                h.wake_pending = false;
        }
        if (poll(fds.data(), fds.size(), timeout_ms) < 0) continue;  // EINTR
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t ignored = read(h.wake_fd, &count, sizeof count);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            watcher& w = *watchers[i - 1];
            if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                w.dead = true;
                continue;
            }
            if (fds[i].revents & POLLIN) {
                // A watcher has nothing more to say; whatever it sends is read and dropped.
                char scratch[512];
                const ssize_t got = recv(w.fd, scratch, sizeof scratch, MSG_DONTWAIT);
                if (got == 0) w.reading = false;  // half-closed: it may still read events
                else if (got < 0 && errno != EAGAIN && errno != EINTR) w.dead = true;
            }
        }
    }
}

// Called with the hub's mutex held.
bool start_locked(hub& h) {
    if (h.started) return true;
    h.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (h.wake_fd < 0) return false;
    pthread_t thread;
    // The writer thread must not take the termination signals from the thread that handles them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const int rc = pthread_create(&thread, nullptr, run_hub, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) {
        close(h.wake_fd);
        h.wake_fd = -1;
        return false;
    }
    pthread_detach(thread);
    h.started = true;
    return true;
}

}  // namespace

bool event_hub_active() { return watcher_count.load(std::memory_order_relaxed) > 0; }

bool event_hub_wants(const char* kind) {
    if (!event_hub_active()) return false;
    hub& h = the_hub();
    std::lock_guard lock(h.wanted_mutex);
    for (const wanted& entry : h.wanted_kinds)
        if (kind_in(kind, entry.kinds)) return true;
    return false;
}

bool event_hub_wants_decoded(const char* kind) {
    if (decoded_watchers.load(std::memory_order_relaxed) == 0) return false;
    hub& h = the_hub();
    std::lock_guard lock(h.wanted_mutex);
    for (const wanted& entry : h.wanted_kinds)
        if (entry.decoded && kind_in(kind, entry.kinds)) return true;
    return false;
}

void event_publish(event&& e) {
    if (!event_hub_wants(e.kind().c_str())) return;
    e.wall_us = g_get_real_time();
    const size_t size = approximate_size(e);
    auto owned = std::make_unique<event>(std::move(e));
    hub& h = the_hub();
    bool need_wake = false;
    {
        std::lock_guard lock(h.mutex);
        if (!h.started) return;
        ++h.published;
        owned->seq = h.next_seq++;
        if (h.inbox.size() >= EVENT_INBOX_EVENTS || h.inbox_bytes + size > EVENT_INBOX_BYTES) {
            ++h.dropped;
            ++h.dropped_unseen;
        } else {
            h.inbox_bytes += size;
            h.inbox.push_back(std::move(owned));
        }
        need_wake = !h.wake_pending;
        h.wake_pending = true;
    }
    if (need_wake) wake(h);
}

void event_offer_current(uint64_t watcher_id, event&& e) {
    e.wall_us = g_get_real_time();
    e.seq = 0;
    e.target = watcher_id;
    auto owned = std::make_unique<event>(std::move(e));
    hub& h = the_hub();
    bool need_wake = false;
    {
        std::lock_guard lock(h.mutex);
        if (!h.started) return;
        // One record for one waiting client: never dropped, so not held to the inbox's bound.
        h.inbox.push_back(std::move(owned));
        need_wake = !h.wake_pending;
        h.wake_pending = true;
    }
    if (need_wake) wake(h);
}

bool event_hub_watch(int fd, event_watch request, bool* full, uint64_t* id) {
    if (full) *full = false;
    auto w = std::make_unique<watcher>();
    w->fd = fd;
    w->request = std::move(request);
    if (!w->request.greeting.empty())
        push(*w, std::make_shared<const std::string>(std::move(w->request.greeting)));
    hub& h = the_hub();
    {
        std::lock_guard lock(h.mutex);
        if (watcher_count.load(std::memory_order_relaxed) >= EVENT_MAX_WATCHERS) {
            if (full) *full = true;
            close(fd);
            return false;
        }
        if (!start_locked(h)) {
            close(fd);
            return false;
        }
        w->id = h.next_watcher_id++;
        {
            std::lock_guard wanted(h.wanted_mutex);
            h.wanted_kinds.push_back({w->id, w->request.kinds, w->request.decoded});
            if (w->request.decoded) decoded_watchers.fetch_add(1, std::memory_order_relaxed);
        }
        watcher_count.fetch_add(1, std::memory_order_relaxed);
        if (id) *id = w->id;
        h.arriving.push_back(std::move(w));
        h.wake_pending = true;
    }
    wake(h);
    return true;
}

event_hub_stats event_hub_statistics() {
    hub& h = the_hub();
    std::lock_guard lock(h.mutex);
    return {watcher_count.load(), h.published, h.dropped, handled_total.load(), lost_total.load(),
            line_bytes.load(), shed_total.load()};
}
