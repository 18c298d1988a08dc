// The Agent1 object, its registration with BlueZ and the requests it has asked a script about.
//
// BlueZ calls the agent from its main loop and waits for the answer asynchronously, so the
// handlers here run in the daemon's main loop and may ask BlueZ for the device's properties.
// An asked request keeps its invocation until a reply (any protocol thread), its expiry (a
// main-loop timer) or BlueZ's Cancel (main loop) ends it: whichever takes it out of the table
// first answers it, under one mutex that is never held across a bus call.
#include "agent/agent.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "bus/bus.h"
#include "bus/bus_error.h"
#include "bus/bus_state.h"
#include "bus/registry.h"
#include "common/result_codes.h"
#include "events/event_hub.h"

namespace {

constexpr const char* AGENT_MANAGER_IFACE = "org.bluez.AgentManager1";
const char* const REJECTED = bus_error_name(bus_error::rejected);
const char* const CANCELED = bus_error_name(bus_error::canceled);
// Bounds each property lookup made before a decision. The lookups block the main loop, and
// look_at_device makes up to two, so one request can hold the loop for about 10 seconds at worst.
constexpr int LOOKUP_TIMEOUT_MS = 5000;
constexpr size_t ENDED_KEPT = 256;  // how the last requests ended, for a late reply
// A peer's pairing that the agent accepted is trusted when it completes within this time.
constexpr auto PEER_TRUST_WINDOW = std::chrono::minutes(2);

// GDBus checks incoming calls against this description, so a method or argument missing here does
// not reach agent_method_call. The signatures must stay in step with the type strings tested
// there.
const char agent_introspection_xml[] = R"(<node>
  <interface name="org.bluez.Agent1">
    <method name="Release"/>
    <method name="RequestPinCode"><arg type="o" direction="in"/><arg type="s" direction="out"/></method>
    <method name="DisplayPinCode"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="RequestPasskey"><arg type="o" direction="in"/><arg type="u" direction="out"/></method>
    <method name="DisplayPasskey"><arg type="o" direction="in"/><arg type="u" direction="in"/>
      <arg type="q" direction="in"/></method>
    <method name="RequestConfirmation"><arg type="o" direction="in"/><arg type="u" direction="in"/></method>
    <method name="RequestAuthorization"><arg type="o" direction="in"/></method>
    <method name="AuthorizeService"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Cancel"/>
  </interface>
</node>)";

// Read without agent_mutex from the main loop and from protocol threads, so it has to be settled
// by agent_configure before either can use it.
agent_policy current_policy;
bool enabled = true;  // set once at start-up

// The table entry owns one reference to the invocation and one to the timer. Whoever takes the
// entry out inherits both and must answer the invocation, drop its reference and release the
// timer, once each.
struct open_request {
    agent_method method;
    std::string address;
    GDBusMethodInvocation* invocation;  // owned
    GSource* timer;                     // owned
};

std::mutex agent_mutex;
std::map<uint64_t, open_request> open_requests;
// The text is kept as a bare pointer, so callers of remember_ended_locked pass string literals.
std::deque<std::pair<uint64_t, const char*>> ended_requests;  // id, how it ended
// Starts at 1, so 0 is not the id of a request; agent_reply relies on ids being handed out in
// rising order.
uint64_t next_id = 1;
// This and the next two fields are set and cleared together by agent_pairing under agent_mutex.
// There is room for one pairing of the board's own at a time.
std::string pairing_path;  // the board's own pairing, or empty
std::string pairing_code;
bool pairing_forced_pairable = false;
// The transparent comparison lets a plain C string be looked up without building a std::string,
// which matters because on_properties_changed does it for each change it is told of.
std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> accepted_peers;  // path -> when

bool needs_code(agent_method method) {
    return method == agent_method::request_pin_code || method == agent_method::request_passkey;
}

// `id` is null when the request was answered at once and never entered the table; the event then
// carries a null id.
void publish_answered(const uint64_t* id, agent_method method, const std::string& address,
                      bool accepted, const char* by) {
    if (!event_hub_active()) return;
    event e("agent-answered");
    if (id) e.number("id", static_cast<int64_t>(*id));
    else e.text("id", nullptr);
    e.text("method", agent_method_name(method)).text("address", address.c_str());
    e.text("answer", accepted ? "accept" : "reject").text("by", by);
    event_publish(std::move(e));
}

void publish_ended(const char* kind, uint64_t id, agent_method method, const std::string& address) {
    if (!event_hub_active()) return;
    event e(kind);
    e.number("id", static_cast<int64_t>(id)).text("method", agent_method_name(method));
    e.text("address", address.c_str());
    event_publish(std::move(e));
}

// Caller holds agent_mutex.
void remember_ended_locked(uint64_t id, const char* how) {
    ended_requests.emplace_back(id, how);
    if (ended_requests.size() > ENDED_KEPT) ended_requests.pop_front();
}

// Takes request `id` out of the table; false when it had already ended.
bool take_request(uint64_t id, const char* how, open_request* taken) {
    std::lock_guard lock(agent_mutex);
    auto found = open_requests.find(id);
    // Lookup and removal happen under one lock, which settles a race between an expiry and a
    // reply: the loser finds nothing here and must not touch the invocation or the timer.
    if (found == open_requests.end()) return false;
    *taken = found->second;
    open_requests.erase(found);
    remember_ended_locked(id, how);
    return true;
}

// Destroying the source detaches it from the main loop so that it does not fire later; the unref
// then drops the table's own reference. Called from on_expired it destroys the source being
// dispatched, which GLib allows.
void release_timer(GSource* timer) {
    g_source_destroy(timer);
    g_source_unref(timer);
}

// The reply's shape follows the method: a string for a PIN, a 32-bit number for a passkey, nothing
// for the rest. A passkey is read as decimal, so "001234" is sent as 1234. For a reply from a
// script, agent_reply has checked the code beforehand.
void answer_accept(GDBusMethodInvocation* invocation, agent_method method, const std::string& code) {
    if (method == agent_method::request_pin_code)
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", code.c_str()));
    else if (method == agent_method::request_passkey)
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u)", static_cast<guint32>(g_ascii_strtoull(code.c_str(), nullptr, 10))));
    else
        g_dbus_method_invocation_return_value(invocation, nullptr);
}

void answer_reject(GDBusMethodInvocation* invocation, const char* why) {
    g_dbus_method_invocation_return_dbus_error(invocation, REJECTED, why);
}

gboolean on_expired(gpointer data) {
    // The id itself travels in the pointer rather than the address of an entry, so a timer that
    // fires after its request has ended has nothing dangling to read.
    const uint64_t id = GPOINTER_TO_SIZE(data);
    open_request request;
    // A reply or a cancellation came first; it has answered the invocation and releases the timer
    // itself.
    if (!take_request(id, "expired", &request)) return G_SOURCE_REMOVE;
    g_print("agent: request %llu (%s for %s) expired after %d s: rejected\n",
            static_cast<unsigned long long>(id), agent_method_name(request.method),
            request.address.c_str(), current_policy.ask_timeout);
    answer_reject(request.invocation, "No answer in time");
    g_object_unref(request.invocation);
    release_timer(request.timer);
    publish_ended("agent-request-expired", id, request.method, request.address);
    return G_SOURCE_REMOVE;
}

// What the agent learns of a device before it decides. The device's own properties, and the
// adapter's Pairable as the user set it.
struct device_view {
    std::string address;
    std::string name;
    bool paired = false;
    bool trusted = false;
    bool pairable = false;
};

// Returns a reply the caller owns, or null on a failure or a reply of another type, so callers can
// take child 0 without checking. The reason for a failed call is not kept.
GVariant* get_all(GDBusConnection* conn, const gchar* path, const char* interface) {
    GVariant* reply = g_dbus_connection_call_sync(conn, BLUEZ_BUS_NAME, path, PROPERTIES_IFACE, "GetAll",
                                                  g_variant_new("(s)", interface), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, LOOKUP_TIMEOUT_MS, nullptr, nullptr);
    if (reply && !variant_has_type(reply, "(a{sv})", "GetAll reply")) g_clear_pointer(&reply, g_variant_unref);
    return reply;
}

device_view look_at_device(GDBusConnection* conn, const gchar* path) {
    // A failed lookup is not reported: the fields keep their defaults, so the device is judged
    // with an empty address and as neither paired nor trusted, and the adapter as not pairable.
    device_view view;
    if (g_autoptr(GVariant) reply = get_all(conn, path, DEVICE_IFACE)) {
        g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
        g_autofree gchar* address = vardict_dup_string(properties, "Address");
        g_autofree gchar* name = vardict_dup_string(properties, "Name");
        // A device may have given no name of its own; its alias stands in.
        if (!name) name = vardict_dup_string(properties, "Alias");
        view.address = address ? address : "";
        view.name = name ? name : "";
        view.paired = vardict_bool(properties, "Paired");
        view.trusted = vardict_bool(properties, "Trusted");
    }
    const gchar* adapter = m_adapter.load();
    if (g_autoptr(GVariant) reply = adapter ? get_all(conn, adapter, ADAPTER_IFACE) : nullptr) {
        g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
        view.pairable = vardict_bool(properties, "Pairable");
    }
    return view;
}

// Puts the question to the event watchers and returns without answering BlueZ. The invocation then
// waits in the table until agent_reply, on_expired or cancel_open_requests takes it out.
void ask(GDBusMethodInvocation* invocation, agent_method method, const gchar* path,
         const device_view& device, const guint32* passkey, const gchar* uuid) {
    // Nobody can answer without a watcher: say no at once rather than make BlueZ wait.
    if (!event_hub_active()) {
        g_print("agent: %s for %s: rejected (the policy asks, and nobody watches agent-request)\n",
                agent_method_name(method), device.address.c_str());
        answer_reject(invocation, "Nobody to ask");
        // The request got no id, so the watchers' side sees it as one the policy rejected.
        publish_answered(nullptr, method, device.address, false, "policy");
        return;
    }
    uint64_t id;
    {
        std::lock_guard lock(agent_mutex);
        id = next_id++;
        // Not a seconds timer: GLib rounds those to a whole second and may end one early.
        GSource* timer = g_timeout_source_new(static_cast<guint>(current_policy.ask_timeout) * 1000u);
        g_source_set_callback(timer, on_expired, GSIZE_TO_POINTER(id), nullptr);
        // The call that answers an invocation consumes the reference GDBus gave the handler. The
        // extra reference taken here keeps the object valid until the g_object_unref that follows
        // each answer.
        open_requests[id] = {method, device.address, G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)), timer};
        // A null context means the default one, so on_expired runs in the main loop. Attaching
        // keeps a reference of its own beside the table's.
        g_source_attach(timer, nullptr);
    }
    g_print("agent: request %llu: %s for %s asked (answer within %d s)\n",
            static_cast<unsigned long long>(id), agent_method_name(method), device.address.c_str(),
            current_policy.ask_timeout);
    // Published after the entry is in the table, so a watcher that replies at once finds the id.
    event e("agent-request");
    e.number("id", static_cast<int64_t>(id)).text("method", agent_method_name(method));
    e.text("address", device.address.c_str()).text("name", device.name.empty() ? nullptr : device.name.c_str());
    if (passkey) e.number("passkey", *passkey);
    else e.text("passkey", nullptr);
    // The timeout is given in microseconds: an ask_timeout of 30 seconds is sent as 30000000,
    // while the timer above gets 30000 milliseconds. The multiplication is done in 64 bits so that
    // longer timeouts do not overflow an int.
    e.text("uuid", uuid).text("path", path).number("timeout_us", int64_t{current_policy.ask_timeout} * 1000000);
    event_publish(std::move(e));
}

// The common path of the requests that need an answer: look the device up, describe it to
// agent_decide, then either answer here or leave the answer to ask. `passkey` and `uuid` serve
// only the event that ask publishes; the policy does not see them.
void decide(GDBusConnection* conn, GDBusMethodInvocation* invocation, agent_method method,
            const gchar* path, const guint32* passkey, const gchar* uuid) {
    // Done before the mutex is taken, since it waits for bus calls.
    const device_view device = look_at_device(conn, path);
    agent_query query;
    query.method = method;
    query.address = device.address;
    query.name = device.name;
    query.paired = device.paired;
    query.trusted = device.trusted;
    {
        std::lock_guard lock(agent_mutex);
        // A request belongs to the board's own pairing only when its device is the one named by
        // agent_pairing. The stored code is passed on just for that device, so a peer that asks
        // meanwhile is not given it.
        query.board_started = !pairing_path.empty() && pairing_path == path;
        if (query.board_started) query.pairing_code = pairing_code;
        // Made pairable only for the board's own pairing: for anyone else it is still off.
        query.pairable = device.pairable && !pairing_forced_pairable;
    }
    const agent_decision decision = agent_decide(current_policy, query);
    // The event for the answer is published by whatever ends the request, not here.
    if (decision.what == agent_decision::action::ask) {
        ask(invocation, method, path, device, passkey, uuid);
        return;
    }
    const bool accepted = decision.what == agent_decision::action::accept;
    g_print("agent: %s for %s: %s (%s)\n", agent_method_name(method), device.address.c_str(),
            accepted ? "accepted" : "rejected", decision.reason);
    if (accepted) {
        answer_accept(invocation, method, decision.code);
        // Only pairings begun by the peer are noted for on_properties_changed. AuthorizeService is
        // about access to a service and not a pairing, so it must not lead to trust.
        if (!query.board_started && method != agent_method::authorize_service) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(agent_mutex);
            // Pairings that never completed are forgotten once they are too old to count.
            std::erase_if(accepted_peers, [now](const auto& entry) { return now - entry.second >= PEER_TRUST_WINDOW; });
            // Another accepted request from the same device restarts its window.
            accepted_peers[path] = now;
        }
    } else {
        answer_reject(invocation, "Rejected by policy");
    }
    publish_answered(nullptr, method, device.address, accepted, "policy");
}

// `why` ends the log line: "cancelled by BlueZ", or that it left.
void cancel_open_requests(const char* why) {
    // The whole table is swapped out under the lock, so the answers and events below are sent
    // without holding it. From then on the entries belong to this call: a late reply or expiry no
    // longer finds them. BlueZ's Cancel names no request, hence all open ones end together.
    std::map<uint64_t, open_request> cancelled;
    {
        std::lock_guard lock(agent_mutex);
        cancelled.swap(open_requests);
        for (const auto& [id, request] : cancelled) remember_ended_locked(id, "cancelled");
    }
    for (auto& [id, request] : cancelled) {
        g_print("agent: request %llu (%s for %s) %s\n", static_cast<unsigned long long>(id),
                agent_method_name(request.method), request.address.c_str(), why);
        // The order matters: the answer needs the invocation, the unref then drops the table's
        // reference, and the timer goes last so that it cannot outlive the request.
        g_dbus_method_invocation_return_dbus_error(request.invocation, CANCELED, "Cancelled");
        g_object_unref(request.invocation);
        release_timer(request.timer);
        publish_ended("agent-cancelled", id, request.method, request.address);
    }
}

bool has_open_requests() {
    std::lock_guard lock(agent_mutex);
    return !open_requests.empty();
}

// An owner that leaves will never use an answer: its open requests end with it.
void on_owner_changed(const gchar* old_owner, const gchar*) {
    // An empty old owner means the name has just appeared, with nothing to cancel. A direct change
    // from one owner to another does cancel, because the new one did not make those requests.
    if (old_owner && old_owner[0]) cancel_open_requests("cancelled: BlueZ left the bus");
}

// The caller passes either a PIN or a passkey; whatever does not apply is null here and is sent as
// null in the event.
void publish_display(const char* method, const device_view& device, const gchar* pincode,
                     const guint32* passkey, const guint16* entered) {
    if (!event_hub_active()) return;
    event e("agent-display");
    e.text("method", method).text("address", device.address.c_str());
    e.text("name", device.name.empty() ? nullptr : device.name.c_str());
    e.text("pincode", pincode);
    if (passkey) e.number("passkey", *passkey);
    else e.text("passkey", nullptr);
    if (entered) e.number("entered", *entered);
    else e.text("entered", nullptr);
    event_publish(std::move(e));
}

void agent_method_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer) {
    // Only BlueZ may ask: anyone else on the bus could otherwise answer pairings or read codes.
    if (!sender_is_bluez(sender)) {
        g_print("agent: refused %s from %s: not the owner of %s\n", method, text_or_unknown(sender),
                BLUEZ_BUS_NAME);
        g_dbus_method_invocation_return_dbus_error(invocation, bus_error_name(bus_error::access_denied),
                                                   "Only the Bluetooth daemon may use the agent");
        return;
    }
    // Only a notice: the object stays exported, and open requests are left to a reply, their
    // expiry, a Cancel or the owner's departure.
    if (g_strcmp0(method, "Release") == 0) {
        g_print("agent: released by %s; registered again when it returns\n", BLUEZ_BUS_NAME);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (event_hub_active()) event_publish(event("agent-released"));
        return;
    }
    if (g_strcmp0(method, "Cancel") == 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Serves the log only. A reply on another thread may still end a request between this test
        // and the next line, which cancels whatever is left by then.
        if (!has_open_requests()) g_print("agent: BlueZ cancelled, no request open\n");
        cancel_open_requests("cancelled by BlueZ");
        return;
    }
    const gchar* path = nullptr;
    // Each branch tests the argument type along with the name, because g_variant_get must not be
    // given a format that does not fit. The "&" formats borrow strings from `parameters`, so
    // `path`, `pincode` and `uuid` hold only during this call.
    if (g_strcmp0(method, "DisplayPinCode") == 0 && variant_has_type(parameters, "(os)", method)) {
        const gchar* pincode;
        g_variant_get(parameters, "(&o&s)", &path, &pincode);
        const device_view device = look_at_device(conn, path);
        g_print("agent: DisplayPinCode for %s (the code is in the agent-display event)\n", device.address.c_str());
        publish_display(method, device, pincode, nullptr, nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "DisplayPasskey") == 0 && variant_has_type(parameters, "(ouq)", method)) {
        guint32 passkey;
        guint16 entered;
        g_variant_get(parameters, "(&ouq)", &path, &passkey, &entered);
        const device_view device = look_at_device(conn, path);
        g_print("agent: DisplayPasskey for %s, %u typed (the passkey is in the agent-display event)\n",
                device.address.c_str(), entered);
        publish_display(method, device, nullptr, &passkey, &entered);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "RequestPinCode") == 0 && variant_has_type(parameters, "(o)", method)) {
        g_variant_get(parameters, "(&o)", &path);
        decide(conn, invocation, agent_method::request_pin_code, path, nullptr, nullptr);
    } else if (g_strcmp0(method, "RequestPasskey") == 0 && variant_has_type(parameters, "(o)", method)) {
        g_variant_get(parameters, "(&o)", &path);
        decide(conn, invocation, agent_method::request_passkey, path, nullptr, nullptr);
    } else if (g_strcmp0(method, "RequestConfirmation") == 0 && variant_has_type(parameters, "(ou)", method)) {
        guint32 passkey;
        g_variant_get(parameters, "(&ou)", &path, &passkey);
        // The address of a local is enough: decide and ask use the passkey before they return,
        // even when the request stays open.
        decide(conn, invocation, agent_method::request_confirmation, path, &passkey, nullptr);
    } else if (g_strcmp0(method, "RequestAuthorization") == 0 && variant_has_type(parameters, "(o)", method)) {
        g_variant_get(parameters, "(&o)", &path);
        decide(conn, invocation, agent_method::request_authorization, path, nullptr, nullptr);
    } else if (g_strcmp0(method, "AuthorizeService") == 0 && variant_has_type(parameters, "(os)", method)) {
        const gchar* uuid;
        g_variant_get(parameters, "(&o&s)", &path, &uuid);
        decide(conn, invocation, agent_method::authorize_service, path, nullptr, uuid);
    } else {
        // A known method with arguments of another type ends up here too, so its caller still gets
        // an answer.
        g_dbus_method_invocation_return_dbus_error(invocation, bus_error_name(bus_error::unknown_method),
                                                   method ? method : "");
    }
}

// The interface declares no properties, so the property getter and setter stay null.
const GDBusInterfaceVTable agent_vtable = {agent_method_call, nullptr, nullptr, {}};

// Kept because the registry's callback brings no connection with it.
GDBusConnection* agent_connection = nullptr;  // set by agent_start

// A peer's pairing that the agent accepted is trusted once BlueZ reports it paired, so that
// the "bonded" rule lets its services in later. Main loop, from the registry: a subscription of
// its own would have the bus library dispatch every one of BlueZ's changes twice.
void on_properties_changed(const gchar* path, GVariant* parameters) {
    if (!current_policy.trust_after_pair) return;
    {
        // Nearly every change (each advertising report) is of a device no pairing waits for: it
        // is left before the change is read.
        std::lock_guard lock(agent_mutex);
        if (accepted_peers.find(path) == accepted_peers.end()) return;
    }
    // Checked before the children are read, since g_variant_get_child needs matching types.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const gchar* interface = nullptr;
    g_variant_get_child(parameters, 0, "&s", &interface);
    if (g_strcmp0(interface, DEVICE_IFACE) != 0) return;
    g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
    gboolean paired = FALSE;
    // Only a change of Paired to true counts. Other changes leave the entry waiting for a later
    // one.
    if (!g_variant_lookup(changed, "Paired", "b", &paired) || !paired) return;
    {
        // The lock was dropped while the change was read, so the entry is looked up again. It is
        // erased even when too old, so one accepted pairing leads to trust at most once.
        std::lock_guard lock(agent_mutex);
        auto found = accepted_peers.find(path);
        if (found == accepted_peers.end()) return;
        // With the window of 2 minutes, a pairing completed 119 seconds after the acceptance is
        // trusted and one completed after exactly 120 seconds is not.
        const bool recent = std::chrono::steady_clock::now() - found->second < PEER_TRUST_WINDOW;
        accepted_peers.erase(found);
        if (!recent) return;
    }
    g_print("agent: %s paired by the peer: trusted\n", path);
    // Sent without waiting and without a callback: the main loop is not held up, and a failure to
    // set Trusted goes unnoticed here.
    g_dbus_connection_call(agent_connection, BLUEZ_BUS_NAME, path, PROPERTIES_IFACE, "Set",
                           g_variant_new("(ssv)", DEVICE_IFACE, "Trusted", g_variant_new_boolean(TRUE)),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Registers the agent, then asks for it to be the default one; both must succeed. When only the
// second call fails the result is a failure although BlueZ still has the agent registered, and the
// reason says so with "not the default agent".
bool register_with_bluez(GDBusConnection* conn, std::string* failure) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) registered = bluez_call(conn, "/org/bluez", AGENT_MANAGER_IFACE, "RegisterAgent",
                                                g_variant_new("(os)", AGENT_PATH, current_policy.capability.c_str()),
                                                &error);
    if (!registered) {
        *failure = error ? error->message : "no reply";
        return false;
    }
    // `error` can be reused because the first call succeeded and left it unset.
    g_autoptr(GVariant) made_default = bluez_call(conn, "/org/bluez", AGENT_MANAGER_IFACE,
                                                  "RequestDefaultAgent", g_variant_new("(o)", AGENT_PATH), &error);
    if (!made_default) {
        *failure = std::string("not the default agent: ") + (error ? error->message : "no reply");
        return false;
    }
    return true;
}

}  // namespace

// Takes no lock, so it must run before agent_start and before a protocol thread can reach the
// policy.
void agent_configure(const agent_policy& policy, bool run_agent) {
    current_policy = policy;
    enabled = run_agent;
}

bool agent_enabled() { return enabled; }

const agent_policy& agent_current_policy() { return current_policy; }

// The object is exported before BlueZ is told of it, so that a request arriving right after the
// registration finds a handler. If the export fails nothing is subscribed or registered; if only
// the registration fails the object and subscriptions stay, ready for agent_reregister.
void agent_start(GDBusConnection* conn) {
    if (!enabled) {
        g_print("agent: not registered (--no-agent)\n");
        return;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(agent_introspection_xml, &error);
    // When the XML cannot be parsed the test stops at `node`, so `error` holds the parser's
    // message; otherwise it holds that of the export.
    if (!node || g_dbus_connection_register_object(conn, AGENT_PATH, node->interfaces[0], &agent_vtable,
                                                   nullptr, nullptr, &error) == 0) {
        g_print("agent: cannot export %s: %s\n", AGENT_PATH, error ? error->message : "");
        return;
    }
    bluez_owner_subscribe(on_owner_changed);
    // Set before the observer is subscribed, because on_properties_changed uses it.
    agent_connection = conn;
    registry_observer observer;
    observer.properties_changed = on_properties_changed;
    registry_subscribe(observer);
    std::string failure;
    if (register_with_bluez(conn, &failure))
        g_print("agent: registered %s as the default agent (%s)\n", AGENT_PATH, current_policy.capability.c_str());
    else
        g_print("agent: registering %s failed: %s\n", AGENT_PATH, failure.c_str());
}

// Repeats only the registration, since the object exported by agent_start outlives a change of
// owner. When the agent is disabled the untouched default step is returned.
reregistration agent_reregister(GDBusConnection* conn, const std::string&) {
    reregistration step;
    if (!enabled) return step;
    std::string failure;
    if (register_with_bluez(conn, &failure)) {
        step.result = reregistration::outcome::done;
        step.detail = "default agent, " + current_policy.capability;
    } else {
        step.result = reregistration::outcome::failed;
        step.detail = failure;
    }
    return step;
}

void agent_reregistration_subscribe() {
    reregistration_step step;
    step.what = "the pairing agent";
    step.event_what = "agent";
    // This step sets no test for whether it is pending; agent_reregister itself deals with a
    // disabled agent.
    step.run = agent_reregister;
    reregistration_add_step(step);
}

// Marks the board's own pairing for as long as the object lives. Meanwhile decide treats requests
// for `device_path` as started by the board and gives the policy `code`. With `pairable_forced` it
// also reports the adapter as not pairable, so other peers gain nothing from the temporary
// setting.
agent_pairing::agent_pairing(const std::string& device_path, const std::string& code, bool pairable_forced) {
    std::lock_guard lock(agent_mutex);
    pairing_path = device_path;
    pairing_code = code;
    pairing_forced_pairable = pairable_forced;
}

// Clearing the path and the code together keeps a later request for the same device from being
// treated as the board's own or given the old code.
agent_pairing::~agent_pairing() {
    std::lock_guard lock(agent_mutex);
    pairing_path.clear();
    pairing_code.clear();
    pairing_forced_pairable = false;
}

// Ends an open request on behalf of a script. The checks run under the lock and before the entry
// is removed, so a refused code leaves the request open and another reply may follow until it
// expires. On a refusal `message` says why; on success it is left unchanged.
int agent_reply(uint64_t id, bool accept, const std::string& code, std::string* message) {
    open_request request;
    {
        std::lock_guard lock(agent_mutex);
        auto found = open_requests.find(id);
        if (found == open_requests.end()) {
            const char* how = nullptr;
            for (const auto& [ended_id, ended_how] : ended_requests)
                if (ended_id == id) how = ended_how;
            // Ids are handed out in order, so one below the next was asked and has ended even
            // when it is older than the ended requests remembered.
            const std::string long_ago = "long ago (how is kept for the last " + std::to_string(ENDED_KEPT) + " requests)";
            // If requests 1 to 300 have all ended in order, 45 to 300 are remembered: a reply to 7
            // hears "long ago", while 301, not yet handed out, gets "no agent request 301".
            if (!how && id >= 1 && id < next_id) how = long_ago.c_str();
            *message = how ? "agent request " + std::to_string(id) + " has ended: " + how
                           : "no agent request " + std::to_string(id);
            return VELMAR_BLUETOOTH_PARAM_ERR;
        }
        const agent_method method = found->second.method;
        // The code is checked only for an acceptance; a rejection of a PIN or passkey request
        // ignores whatever code came with it.
        if (accept && method == agent_method::request_pin_code && !agent_pin_valid(code)) {
            *message = std::string("RequestPinCode needs a PIN of 1 to 16 printable characters") +
                       agent_code_not_utf8_note(code);
            return VELMAR_BLUETOOTH_PARAM_ERR;
        }
        if (accept && method == agent_method::request_passkey && !agent_passkey_valid(code)) {
            *message = "RequestPasskey needs a passkey of 1 to 6 digits";
            return VELMAR_BLUETOOTH_PARAM_ERR;
        }
        // Applies to a rejection as well: a code given for a method that takes none is refused,
        // and the request stays open.
        if (!needs_code(method) && !code.empty()) {
            *message = std::string(agent_method_name(method)) + " takes no code";
            return VELMAR_BLUETOOTH_PARAM_ERR;
        }
        // Copying the entry and erasing it under the same lock makes this thread the sole owner,
        // so the answer below can be sent without the lock.
        request = found->second;
        open_requests.erase(found);
        remember_ended_locked(id, "answered");
    }
    g_print("agent: request %llu (%s for %s) %s by agent-reply\n", static_cast<unsigned long long>(id),
            agent_method_name(request.method), request.address.c_str(), accept ? "accepted" : "rejected");
    if (accept) answer_accept(request.invocation, request.method, code);
    else answer_reject(request.invocation, "Rejected by agent-reply");
    g_object_unref(request.invocation);
    // If the timer is firing in the main loop at this moment, on_expired finds the id gone and
    // returns without answering.
    release_timer(request.timer);
    publish_answered(&id, request.method, request.address, accept, "reply");
    return VELMAR_BLUETOOTH_SUCCESS;
}

// An ask_timeout of 30 seconds gives (2 * 30 + 30) * 1000 = 90000 ms, so a pairing that waits for
// this long outlasts a full ask by 60 seconds.
int agent_pair_timeout_ms() {
    // The ask, and as long again for the peer's side and the link.
    return (2 * current_policy.ask_timeout + 30) * 1000;
}
