/*
 * Checks an event request, builds the lines its stream opens and ends with, and hands a duplicate
 * of the client's descriptor to the event hub. Both commands run through one function, told apart
 * by a flag: a watch gets no end lines, while a wait carries its success and time-out results
 * ready made. A refusal is written on the connection's own descriptor, before the hub has accepted
 * the watch. After that this code writes nothing more to the client; for a wait it may still offer
 * the hub a state that holds already.
 */
#include "api/api_watch.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include "api/api_reply.h"
#include "api/api_service.h"
#include "events/daemon_events.h"
#include "events/event_hub.h"
#include "events/event_states.h"

namespace {

// The version of the event lines: fields and kinds may be added within it, never renamed,
// retyped or removed.
constexpr gint64 EVENTS_VERSION = 1;

// Built as text instead of being sent through a reply_sink, because the hub writes it later, when
// the wait ends. Status 0 with "success" gives "result 0 success" in the text format; JSON puts
// the object after the same number.
std::string result_line(bool json, int status, const char* text, const char* cmd) {
    reply_record record("result");
    record.set("status", static_cast<gint64>(status)).set("result", text).set("cmd", cmd);
    if (status != 0) record.set("message", text);  // as every failed result has
    return "result " + std::to_string(status) + " " + (json ? render_json(record.object()) : std::string(text)) +
           "\n";
}

void refuse(int fd, const api_request& request, int status, const char* text) {
    g_print("api: %s refused: %s\n", request.cmd.c_str(), text);
    reply_sink(fd, request.json, false).result(status, text, request.cmd.c_str(), -1);
}

// The pointers borrow from `words`, which must outlive the result. The null at the end is what
// set_strv needs to find the end, so an empty list still yields one entry.
std::vector<const char*> c_strings(const std::vector<std::string>& words) {
    std::vector<const char*> out;
    for (const auto& word : words) out.push_back(word.c_str());
    out.push_back(nullptr);
    return out;
}

// The "ready" line: what was asked for, so a client knows from here on nothing is missed.
std::string greeting(const api_request& request, const event_watch& watch) {
    reply_record record("ready");
    record.set("cmd", request.cmd.c_str()).set("events", EVENTS_VERSION);
    record.set_strv("kinds", c_strings(watch.kinds).data());
    record.set_strv("matches", c_strings(watch.matches).data());
    // Only a wait has a time-out to tell of. 0 stands for no limit and goes out as null, so a
    // client need not know the 0.
    if (watch.once) {
        if (watch.timeout_s > 0)
            record.set("timeout", static_cast<gint64>(watch.timeout_s));
        else
            record.set("timeout", static_cast<const char*>(nullptr));
    }
    return std::string("ready ") +
           (request.json ? render_json(record.object()) : render_text(record.object(), false)) +
           "\n";
}

void serve(int fd, const api_request& request, bool once) {
    if (!request.args.empty() || !request.device.empty() || request.progress_given) {
        refuse(fd, request, API_STATUS_USAGE, "takes only kind, match, format and timeout fields");
        return;
    }
    std::string error;
    if (!api_watch_kinds_valid(request.kinds, &error)) {
        refuse(fd, request, API_STATUS_USAGE, error.c_str());
        return;
    }
    if (once && request.kinds.empty()) {
        refuse(fd, request, API_STATUS_USAGE, "wait needs a kind");
        return;
    }
    event_watch watch;
    watch.kinds = request.kinds;
    watch.matches = request.matches;
    watch.json = request.json;
    watch.decoded = request.decoded;
    watch.once = once;
    if (once) {
        watch.timeout_s = request.timeout_given ? request.timeout : 0;
        watch.matched_tail = result_line(request.json, 0, "success", request.cmd.c_str());
        g_autofree gchar* text =
            g_strdup_printf("no matching event within %d s", request.timeout);
        watch.timeout_tail = result_line(request.json, API_STATUS_TIMEOUT, text, request.cmd.c_str());
    }
    // Built last, since it reads the kinds, `once` and the time-out set above.
    watch.greeting = greeting(request, watch);
    // The service closes `fd` when this returns; the hub keeps a descriptor of its own.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        refuse(fd, request, API_STATUS_BUSY, "no descriptor for the stream");
        return;
    }
    bool full = false;
    uint64_t id = 0;
    // Copied before the call below, which moves `watch` away.
    event_watch wanted;  // what the look at the current state matches
    wanted.kinds = watch.kinds;
    wanted.matches = watch.matches;
    if (!event_hub_watch(own, std::move(watch), &full, &id)) {
        refuse(fd, request, API_STATUS_BUSY, full ? "too many watchers" : "the event hub cannot start");
        return;
    }
    g_print("api: %s started\n", request.cmd.c_str());
    // Subscribed first, then looked: a state reached in between is seen either way, and the
    // hub ends the wait only once.
    if (event current("current"); once && event_current_state(wanted, &current)) {
        g_print("api: wait: %s holds already\n", current.kind().c_str());
        event_offer_current(id, std::move(current));
    }
}

void serve_watch(int fd, const api_request& request) { serve(fd, request, false); }
void serve_wait(int fd, const api_request& request) { serve(fd, request, true); }

}  // namespace

// An empty list passes. A trailing '*' is cut off and the rest compared as a prefix: "board-*" is
// tested as "board-", and "*" leaves an empty stem that fits any name. A '*' elsewhere is compared
// as it stands.
bool api_watch_kinds_valid(const std::vector<std::string>& kinds, std::string* error) {
    for (const auto& kind : kinds) {
        bool known = false;
        const bool prefix = !kind.empty() && kind.back() == '*';
        const std::string stem = prefix ? kind.substr(0, kind.size() - 1) : kind;
        for (const char* name : EVENT_KINDS) {
            const std::string published = name;
            if (prefix ? published.compare(0, stem.size(), stem) == 0 : published == kind) known = true;
        }
        if (!known) {
            *error = "unknown event kind: " + api_echo(kind, 40);
            return false;
        }
    }
    return true;
}

void api_watch_register() {
    api_register_outside_turn("watch", serve_watch);
    api_register_outside_turn("wait", serve_wait);
}
