// Held reads and writes (gatt_asks.h). A request lives in `held` from the handler that holds it
// until the first of: the script's gatt-reply (a connection thread), its deadline (a main-loop
// timer). Whoever takes it out of `held` answers it; the other finds it ended.
#include "gatt_server/gatt_asks.h"

#include <deque>
#include <map>
#include <mutex>

#include "common/result_codes.h"
#include "events/daemon_events.h"
#include "events/event_hub.h"
#include "gatt_server/att_errors.h"

namespace {

// Filled by gatt_ask_hold and moved out whole by on_expired or gatt_ask_reply. Whichever of the
// two takes it out also takes over both references and has to drop them once the call is answered.
struct held_request {
    gatt_held_access access;
    GDBusMethodInvocation* invocation;  // owned reference
    GSource* timer;                     // owned reference
};

// Guards `held`, `ended` and `next_id`. It is released before a call is answered or an event
// published, so a slow answer keeps neither the timers nor other replies waiting.
std::mutex asks_mutex;
std::map<uint64_t, held_request> held;
// How the last requests ended, for a late reply's message.
std::deque<std::pair<uint64_t, const char*>> ended;
// When the 257th ending is added the oldest is forgotten, and a late reply to that one is told "no
// gatt request N" instead of how it ended.
constexpr size_t ENDED_KEPT = 256;
// Starts at 1 because id 0 is published for a request that was never held.
uint64_t next_id = 1;

const char* access_name(const gatt_held_access& access) { return access.read ? "read" : "write"; }
const char* request_kind(const gatt_held_access& access) {
    return access.read ? "server-read-request" : "server-write-request";
}

// The caller holds asks_mutex. The queue stores the pointer `how` and not its text, so pass a
// string literal.
void remember_ended_locked(uint64_t id, const char* how) {
    ended.emplace_back(id, how);
    if (ended.size() > ENDED_KEPT) ended.pop_front();
}

// The options of the held call: "(a{sv})" for a read, "(aya{sv})" for a write (the handlers
// checked the type before holding it).
guint16 offset_of(GDBusMethodInvocation* invocation, bool read) {
    GVariant* parameters = g_dbus_method_invocation_get_parameters(invocation);
    // The options are the first argument of a read and the second of a write, after the bytes.
    // Without a uint16 "offset" among them the lookup leaves the 0 in place.
    g_autoptr(GVariant) options = g_variant_get_child_value(parameters, read ? 0 : 1);
    guint16 offset = 0;
    g_variant_lookup(options, "offset", "q", &offset);
    return offset;
}

// A script's value for a read: the whole value, answered from the request's offset.
void answer_value(GDBusMethodInvocation* invocation, const std::vector<uint8_t>& bytes) {
    const guint16 offset = offset_of(invocation, true);
    // An offset equal to the size is allowed and gives an empty value. With 5 bytes, offset 2
    // answers the last 3, offset 5 answers none and offset 6 is refused.
    if (offset > bytes.size()) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.InvalidOffset",
                                                   "Invalid offset");
        return;
    }
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data() + offset,
                                                bytes.size() - offset, 1);
    // ReadValue returns one `ay`, so the array is wrapped in a tuple of one, which takes over the
    // floating array.
    g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&value, 1));
}

// Returns the ATT error the peer gets.
int answer_refusal(GDBusMethodInvocation* invocation, const gatt_held_access& access,
                   const std::string& word) {
    att_refusal refusal;
    // A word outside the table must still end in an answer, so it becomes unlikely-error (0x0e).
    // The word not-permitted gives 0x02 for a read and 0x03 for a write.
    if (!att_refusal_from_word(word, !access.read, &refusal))
        att_refusal_from_word("unlikely-error", !access.read, &refusal);
    g_dbus_method_invocation_return_dbus_error(invocation, refusal.dbus_name.c_str(),
                                               refusal.dbus_message.c_str());
    return refusal.att_code;
}

// The file's default: "accept" answers from the record, anything else is a refusal word.
int apply_default(GDBusMethodInvocation* invocation, const gatt_held_access& access) {
    // The -1 says that no refusal word was used; it reaches the ended event as its att_code.
    if (access.fallback == "accept") {
        gatt_answer_from_record(invocation, access);
        return -1;
    }
    return answer_refusal(invocation, access, access.fallback);
}

void publish_ended(uint64_t id, const gatt_held_access& access, const char* by, const char* why,
                   const char* answer, const std::string& error_word, int att_code) {
    server_request_end end;
    end.id = id;
    end.read = access.read;
    end.by = by;
    end.why = why;
    end.answer = answer;
    // `end` borrows its strings from the arguments and owns none of them. An empty word is
    // reported as null.
    end.error_word = error_word.empty() ? nullptr : error_word.c_str();
    end.att_code = att_code;
    events_server_request_ended(access.path.c_str(), access.uuid.c_str(), end);
}

const char* fallback_answer(const gatt_held_access& access) {
    return access.fallback == "accept" ? "accept" : "reject";
}

gboolean on_expired(gpointer data) {
    // The timer carries the id and not a pointer to the request. If it fires just as a reply takes
    // the request, it finds nothing under the id and goes away without touching freed data.
    const uint64_t id = GPOINTER_TO_SIZE(data);
    held_request request;
    {
        std::lock_guard lock(asks_mutex);
        auto found = held.find(id);
        if (found == held.end()) return G_SOURCE_REMOVE;
        request = std::move(found->second);
        held.erase(found);
        remember_ended_locked(id, "expired");
    }
    const gatt_held_access& access = request.access;
    g_print("gatt: request %llu (%s of %s) unanswered after %d ms: %s\n",
            static_cast<unsigned long long>(id), access_name(access), access.uuid.c_str(),
            access.timeout_ms, access.fallback.c_str());
    const int att = apply_default(request.invocation, access);
    publish_ended(id, access, "default", "expired", fallback_answer(access),
                  access.fallback == "accept" ? std::string() : access.fallback, att);
    // Drops the reference gatt_ask_hold added. Sending the answer consumes the one that came with
    // the call, so without the extra one `invocation` could be gone by now.
    g_object_unref(request.invocation);
    g_source_unref(request.timer);
    return G_SOURCE_REMOVE;
}

}  // namespace

void gatt_ask_hold(GDBusMethodInvocation* invocation, gatt_held_access access) {
    // Nobody could answer: the default now, rather than keep the peer waiting for the deadline.
    if (!event_hub_wants(request_kind(access))) {
        g_print("gatt: %s of %s: nobody watches %s: %s\n", access_name(access), access.uuid.c_str(),
                request_kind(access), access.fallback.c_str());
        const int att = apply_default(invocation, access);
        // No id was taken and nothing entered `held`, so the event carries id 0 and no reply can
        // refer to it.
        publish_ended(0, access, "default", "no watcher", fallback_answer(access),
                      access.fallback == "accept" ? std::string() : access.fallback, att);
        return;
    }
    uint64_t id;
    {
        std::lock_guard lock(asks_mutex);
        id = next_id++;
        // Not a seconds timer: GLib rounds those to a whole second.
        GSource* timer = g_timeout_source_new(static_cast<guint>(access.timeout_ms));
        g_source_set_callback(timer, on_expired, GSIZE_TO_POINTER(id), nullptr);
        // The added reference outlives the answer, which consumes the caller's. `access` is copied
        // and not moved because the code below still reads it.
        held[id] = {access, G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)), timer};
        g_source_attach(timer, nullptr);
    }
    g_print("gatt: request %llu: %s of %s held for a script (answer within %d ms)\n",
            static_cast<unsigned long long>(id), access_name(access), access.uuid.c_str(),
            access.timeout_ms);
    // Published only after the request is in `held`, so a script that replies as soon as it sees
    // the event finds it.
    server_request request;
    request.id = id;
    request.read = access.read;
    request.service_uuid = access.service_uuid.c_str();
    request.characteristic_uuid =
        access.characteristic_uuid.empty() ? nullptr : access.characteristic_uuid.c_str();
    request.timeout_ms = access.timeout_ms;
    events_server_request(access.path.c_str(), access.uuid.c_str(),
                          g_dbus_method_invocation_get_parameters(invocation), request);
}

int gatt_ask_reply(uint64_t id, const std::string& answer, const std::vector<uint8_t>& bytes,
                   const std::string& error_word, std::string* message) {
    const std::string name = "gatt request " + std::to_string(id);
    held_request request;
    int att = -1;
    {
        std::lock_guard lock(asks_mutex);
        auto found = held.find(id);
        if (found == held.end()) {
            const char* how = nullptr;
            for (const auto& [ended_id, ended_how] : ended)
                if (ended_id == id) how = ended_how;
            *message = how ? name + " has ended: " + how : "no " + name;
            return VELMAR_BLUETOOTH_PARAM_ERR;
        }
        const gatt_held_access& access = found->second.access;
        // The checks run before the request leaves `held`. A reply that does not fit is turned
        // down and the request keeps waiting, so the script can still send a fitting one until the
        // deadline.
        if (answer == "value" && !access.read) {
            *message = name + " is a write: answer accept or reject ERROR";
            return VELMAR_BLUETOOTH_PARAM_ERR;
        }
        if (answer == "reject") {
            att_refusal refusal;
            if (!att_refusal_from_word(error_word, !access.read, &refusal)) {
                *message = "not an ATT error: " + error_word + " (" + att_refusal_words() + ")";
                return VELMAR_BLUETOOTH_PARAM_ERR;
            }
            att = refusal.att_code;
        }
        request = std::move(found->second);
        held.erase(found);
        remember_ended_locked(id, "answered");
    }
    // Stops a timer that has not fired yet. One that is already being dispatched is harmless to
    // this request, since on_expired no longer finds the id. The unref then drops the reference
    // kept since gatt_ask_hold.
    g_source_destroy(request.timer);
    g_source_unref(request.timer);
    const gatt_held_access& access = request.access;
    g_print("gatt: request %llu (%s of %s) answered by gatt-reply: %s%s%s\n",
            static_cast<unsigned long long>(id), access_name(access), access.uuid.c_str(),
            answer.c_str(), error_word.empty() ? "" : " ", error_word.c_str());
    if (answer == "value")
        answer_value(request.invocation, bytes);
    else if (answer == "accept")
        gatt_answer_from_record(request.invocation, access);
    else
        answer_refusal(request.invocation, access, error_word);
    publish_ended(id, access, "reply", "answered", answer.c_str(), error_word, att);
    g_object_unref(request.invocation);
    return VELMAR_BLUETOOTH_SUCCESS;
}
