// The event hub: producers anywhere in the daemon (the main loop, the command threads, the
// SPP readers) hand events over; watchers (client connections of the protocol socket) get
// them as lines. Producers never wait for a watcher: an event is queued under a short lock
// and the hub's own writer thread renders and writes it. Every watcher has a bounded queue;
// one that falls behind loses events and is told so with one "events lost: N" line once its
// queue has room again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct decoded_advert;

// One event: a kind and its named fields, in order. Built by the producer, then published.
class event {
public:
    enum class type { text, number, boolean, bytes, null, strings, map };
    struct field {
        field(std::string field_name, type field_kind, std::string field_text = {})
            : name(std::move(field_name)), text(std::move(field_text)), kind(field_kind) {}
        std::string name;
        std::string text;  // text, or the raw bytes of a bytes field
        // A strings field's items; a map field's names and texts in turn. One list for both
        // keeps a field small: an advert's nine fields take one block below the size from which
        // malloc sorts its free blocks again (and takes its arena's lock for longer) on every
        // request.
        std::vector<std::string> items;
        int64_t number = 0;
        type kind;
        bool flag = false;
    };

    // `fields`: how many fields the producer will add, so that they are held in one allocation.
    explicit event(const char* kind, size_t fields = 4);

    // A null text is published as a JSON null (text rendering: "-").
    event& text(const char* name, const char* value);
    event& number(const char* name, int64_t value);
    event& boolean(const char* name, bool value);
    // Binary-safe: rendered as lower-case hexadecimal, two digits per byte.
    event& bytes(const char* name, const void* data, size_t length);
    // A list of texts: a JSON array; in the text rendering joined by commas ("-" when empty).
    event& strings(const char* name, std::vector<std::string> items);
    // Named texts (advertising data by company or UUID, say): a JSON object of strings; in the
    // text rendering "{NAME=TEXT,...}". A match compares the whole, one "NAME=TEXT" or one TEXT.
    event& map(const char* name, std::vector<std::pair<std::string, std::string>> entries);

    const std::string& kind() const { return kind_; }
    const std::vector<field>& fields() const { return fields_; }
    // An advert's data as the decoders read it: rendered last, as "decoded", only for watchers
    // that asked for it (null: not decoded, or nothing to decode).
    std::shared_ptr<const decoded_advert> decoded;
    // Set by the hub when published.
    uint64_t seq = 0;
    int64_t wall_us = 0;  // real time, microseconds since the epoch
    // Set by event_offer_current: a state that holds now, for that one watcher only.
    uint64_t target = 0;

private:
    std::string kind_;
    std::vector<field> fields_;
};

// True while at least one watcher exists: producers skip building events otherwise.
bool event_hub_active();
// True while at least one watcher takes events of `kind` (its matches aside): a producer of a
// frequent kind asks before it builds one. An event of a kind nobody takes is not published
// (it gets no sequence number).
bool event_hub_wants(const char* kind);
// True while at least one watcher that takes events of `kind` asked for the decoded form.
bool event_hub_wants_decoded(const char* kind);

// Hands an event over. Never blocks on a watcher; when the hub's inbox is full (its writer
// cannot keep up at all) the event is dropped and counted as lost for every watcher.
void event_publish(event&& e);

// What a watcher asked for.
struct event_watch {
    std::vector<std::string> kinds;    // empty: every kind
    std::vector<std::string> matches;  // every one must match a field (see event_matches)
    bool json = true;                  // JSON payloads, else the text rendering
    bool decoded = false;              // adverts with their decoded form
    bool once = false;                 // a wait: ends after the first matching event
    double timeout_s = 0;              // a wait: seconds before it gives up; 0 waits for ever
    std::string line_prefix = "event ";  // put before every payload
    // Written first, before any event: tells the client that events from now on reach it.
    std::string greeting;
    // A wait writes one of these last, then the hub closes the connection.
    std::string matched_tail;
    std::string timeout_tail;
};

// Takes over `fd` (a connected stream socket) and writes events to it until the peer closes,
// a write fails, or a wait ends. Returns false (and closes fd) when the hub cannot start, or
// when EVENT_MAX_WATCHERS are connected (`full` set).
// `id`, when given, receives the watcher's number for event_offer_current.
bool event_hub_watch(int fd, event_watch request, bool* full = nullptr, uint64_t* id = nullptr);

// Hands a wait the record of a state that already holds (its kinds and matches checked by the
// caller): the hub writes it as the wait's event and ends the wait, unless an event published
// meanwhile ended it first. The record is no published event: its seq is 0.
void event_offer_current(uint64_t watcher_id, event&& e);

// Rendering, exposed for the protocol service and the tests.
// `decoded`: with the event's decoded form, when it has one.
std::string event_render_json(const event& e, bool decoded = false);
std::string event_render_text(const event& e, bool decoded = false);
// A match is "name=value" (that field) or a bare value (any field); values compare without
// regard to ASCII case, bytes fields as their hexadecimal text, a strings field by each item.
bool event_matches(const event& e, const event_watch& request);
bool event_kind_wanted(const std::string& kind, const event_watch& request);

struct event_hub_stats {
    size_t watchers;      // connected now
    uint64_t published;   // events handed over since start
    uint64_t dropped;     // of those, dropped at the inbox
    uint64_t handled;     // of those, handed round to the watchers by the writer
    uint64_t lost;        // per-watcher losses, summed
    size_t line_bytes;    // event lines held for watchers, each counted once with its overhead
    uint64_t shed;        // watchers disconnected to keep line_bytes within its bound
};
event_hub_stats event_hub_statistics();

// What one queued line costs beyond its bytes (its queue slot, shared pointer, string and the
// allocator's headers): the byte bounds below count it for every line.
inline constexpr size_t EVENT_LINE_OVERHEAD = 128;
// Queue limits per watcher and of the inbox. A watcher may fall this far behind before it loses
// events; the lines in the queues are shared between the watchers that take the same format.
inline constexpr size_t EVENT_WATCHER_QUEUE_LINES = 16384;
inline constexpr size_t EVENT_WATCHER_QUEUE_BYTES = 8u << 20;
inline constexpr size_t EVENT_INBOX_EVENTS = 65536;
inline constexpr size_t EVENT_INBOX_BYTES = 16u << 20;
// The event lines held for all watchers together (each line once): past it the watcher with
// the longest queue is disconnected.
inline constexpr size_t EVENT_TOTAL_LINE_BYTES = 32u << 20;
// A wait that is over has this long to be read to its end; then its connection closes.
inline constexpr int EVENT_FINISH_WAIT_MS = 10000;
// Watchers at once: each holds a descriptor of the daemon.
inline constexpr size_t EVENT_MAX_WATCHERS = 128;
