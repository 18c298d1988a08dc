// Converging the board to its file. The triggers only queue a pass with its reason; one thread
// runs the passes, each under the command turn, so a pass never overlaps a command and never
// runs in the main loop, which has to answer BlueZ while the application and the advertisement
// are registered. A pass reads what BlueZ has, mends what differs and reports both.
#include "board/board.h"
#include "board/board_values.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <map>
#include <optional>
#include <condition_variable>
#include <glib-unix.h>
#include <mutex>
#include <set>
#include <thread>

#include "advertising/gatt_advertise.h"
#include "agent/agent.h"
#include "api/api_keep.h"
#include "api/api_reply.h"
#include "api/api_scan.h"
#include "api/api_service.h"
#include "bus/bus.h"
#include "bus/bus_names.h"
#include "bus/bus_state.h"
#include "bus/registry.h"
#include "common/result_codes.h"
#include "core/command_turn.h"
#include "device/btctl.h"
#include "events/event_hub.h"
#include "gatt_server/gatt_file.h"
#include "gatt_server/gatt_server.h"
#include "keeper/keeper.h"
#include "spp/spp.h"

namespace {

// Signals come in bursts (an owner and its adapter, a power-off and the properties it
// changes): a pass waits this long after the first trigger and runs once for all of them.
constexpr auto SETTLE = std::chrono::milliseconds(150);
// A power-off signalled this soon after a command of the daemon asked for one is that command's.
constexpr gint64 OWN_POWER_OFF_WINDOW_US = 5 * G_USEC_PER_SEC;

// Set by board_start before the pass thread exists; the passes make their bus calls on it.
GDBusConnection* board_connection = nullptr;
std::string board_path;  // the file, as given; set at start-up

// The file in force and the items of the last pass; guarded by board_mutex, never held across
// a bus call.
std::mutex board_mutex;
// Readers copy it out under the lock and work on the copy, so the lock is free again before they
// wait for the turn or call BlueZ.
board_file current;
// Written by the passes that mend, not by the look that "board" takes: their details tell why
// mending failed, which a look alone cannot find out.
std::vector<board_item> last_items;
// Refilled together with `current` under one lock at a reload, so a refusal to forget a device
// goes by the same file as the passes.
std::set<std::string> file_kept;  // addresses the file keeps

// The queue of the pass thread.
std::mutex queue_mutex;
std::condition_variable queue_ready;
// Reasons in the order they came, repeats included; pass_thread takes them all at once and drops
// the repeats.
std::vector<std::string> queued_reasons;
bool thread_started = false;

std::string on_off(bool value) { return value ? "on" : "off"; }

// What a command body printed or BlueZ answered when it failed, from a reply that goes nowhere:
// the same reason a script would be given.
class failure_capture {
public:
    // Descriptor -1 gives the sink no client. It must be in place before the body runs, and the
    // destructor clears the active sink rather than putting an earlier one back: captures must not
    // be nested, nor made while another sink is active on the thread.
    failure_capture() : sink_(-1, true, false) { reply_set_active(&sink_); }
    ~failure_capture() { reply_set_active(nullptr); }
    failure_capture(const failure_capture&) = delete;
    failure_capture& operator=(const failure_capture&) = delete;
    // Never empty, so an item whose mending failed always has a detail to show.
    std::string reason() const {
        std::string why = sink_.reason();
        return why.empty() ? "it failed" : why;
    }

private:
    reply_sink sink_;
};

// The adapter's properties as BlueZ has them now; null without an adapter or an answer.
GVariant* adapter_properties(std::string* why) {
    // Loaded once, so the test and the call see the same pointer even if the adapter changes in
    // between.
    const gchar* adapter = m_adapter.load();
    if (!adapter) {
        *why = "no adapter";
        return nullptr;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = bluez_call(board_connection, adapter, PROPERTIES_IFACE, "GetAll",
                                           g_variant_new("(s)", ADAPTER_IFACE), &error);
    if (!reply || !variant_has_type(reply, "(a{sv})", "adapter properties")) {
        *why = error ? error->message : "BlueZ's answer holds no properties";
        return nullptr;
    }
    // The child holds a reference of its own, so it outlives `reply`; the caller has to release
    // it.
    return g_variant_get_child_value(reply, 0);
}

// The "v" in the format takes its own reference to `value`, so the one held by settle() stays
// valid. False leaves BlueZ's message in `why`, which becomes the item's detail.
bool set_adapter_property(const char* name, GVariant* value, std::string* why) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        bluez_call(board_connection, m_adapter.load(), PROPERTIES_IFACE, "Set",
                   g_variant_new("(ssv)", ADAPTER_IFACE, name, value), &error);
    if (reply) return true;
    *why = error ? error->message : "no reply";
    return false;
}

size_t restore_values(const std::map<std::pair<std::string, std::string>, std::vector<guint8>>& values);

// Writes into the exported records, so the tree must exist first. The count printed can be lower
// than the number saved, as a saved pair that the tree no longer has is passed over.
void restore_persisted() {
    const board_value_map saved = board_values_saved();
    if (saved.empty()) return;
    std::map<std::pair<std::string, std::string>, std::vector<guint8>> values(saved.begin(), saved.end());
    g_print("board: %zu persisted values restored\n", restore_values(values));
}

// One comparison of the board with its file. An item starts as "ok", becomes "applied" when the
// pass has set it right, and "drift" when it still differs or could not be read. With `mend` false
// the same steps run but change nothing, which is how "board" answers.
class pass {
public:
    pass(bool mend) : mend_(mend) {}
    std::vector<board_item> items;

    // One GetAll serves all the comparisons here. Without an answer each declared property becomes
    // a drift item with the reason in `why`; an undeclared one gets no item and is left as it is.
    void adapter(const board_adapter& declared) {
        std::string why;
        g_autoptr(GVariant) props = adapter_properties(&why);
        // Timeouts before the switches they time: BlueZ starts the timer when the switch goes on.
        if (declared.alias) {
            g_autofree gchar* alias = props ? vardict_dup_string(props, "Alias") : nullptr;
            text_property("adapter.alias", "Alias", *declared.alias, alias, props != nullptr, why);
        }
        if (declared.powered) flag_property("adapter.powered", "Powered", *declared.powered, props, why);
        if (declared.discoverable_timeout)
            number_property("adapter.discoverable_timeout", "DiscoverableTimeout", *declared.discoverable_timeout, props, why);
        if (declared.discoverable) flag_property("adapter.discoverable", "Discoverable", *declared.discoverable, props, why);
        if (declared.pairable_timeout)
            number_property("adapter.pairable_timeout", "PairableTimeout", *declared.pairable_timeout, props, why);
        if (declared.pairable) flag_property("adapter.pairable", "Pairable", *declared.pairable, props, why);
        // This property is only compared: a mending pass reports a difference as drift too, with a
        // detail that says where the class is set.
        if (declared.device_class) {
            board_item item{"adapter.class", hex_class(*declared.device_class), "", "ok", ""};
            guint32 actual = 0;
            if (!props || !g_variant_lookup(props, "Class", "u", &actual)) {
                item.actual = "unknown";
                item.state = "drift";
                item.detail = props ? "BlueZ gives no Class" : why;
            } else {
                item.actual = hex_class(actual);
                if (actual != *declared.device_class) {
                    item.state = "drift";
                    item.detail = "BlueZ does not let the class be set over the bus (it is Class in its main.conf)";
                }
            }
            items.push_back(item);
        }
    }

    // The tree goes before the advertisement, whose content comes from it. A registered
    // application counts as right without a look at its content; a changed tree is replaced by
    // apply_changes during a reload.
    void peripheral(const board_peripheral& declared) {
        if (declared.gatt) {
            board_item item{"peripheral.gatt", declared.gatt_source, "", "ok", ""};
            if (gatt_application_registered()) {
                item.actual = "registered";
            } else if (!mend_) {
                item.actual = gatt_services_exist() ? "not registered" : "none";
                item.state = "drift";
            } else {
                failure_capture capture;
                // Asked before gatt_service, which may create the tree. If the tree was there
                // already, only its registration was lost and its records hold the live values,
                // which the persisted ones must not overwrite.
                const bool fresh = !gatt_services_exist();
                if (gatt_service(board_connection) == VELMAR_BLUETOOTH_SUCCESS) {
                    item.actual = "registered";
                    item.state = "applied";
                    // A tree exported anew starts from the file: the persisted values replace that.
                    if (fresh) restore_persisted();
                } else {
                    item.actual = gatt_services_exist() ? "not registered" : "none";
                    item.state = "drift";
                    item.detail = capture.reason();
                }
            }
            items.push_back(item);
        }
        // This item exists whenever the file has a peripheral section, with or without a tree. It
        // works both ways: an advertisement that is on while the file says off is taken down.
        board_item item{"peripheral.advertising", on_off(declared.advertising), "", "ok", ""};
        const bool on = gatt_advertisement_registered();
        item.actual = on_off(on);
        if (on != declared.advertising) {
            if (!mend_) {
                item.state = "drift";
            } else {
                failure_capture capture;
                if (gatt_advertise(board_connection, declared.advertising ? "on" : "off") == VELMAR_BLUETOOTH_SUCCESS) {
                    item.actual = on_off(declared.advertising);
                    item.state = "applied";
                } else {
                    item.state = "drift";
                    item.detail = capture.reason();
                }
            }
        }
        items.push_back(item);
    }

    // Nothing is mended here, as the policy is handed to the agent at start-up. The item only
    // shows whether an agent runs to apply it.
    void agent(const std::string& source) {
        board_item item{"agent", source, agent_enabled() ? "the file's policy" : "not run (--no-agent)", "ok", ""};
        if (!agent_enabled()) {
            item.state = "drift";
            item.detail = "--no-agent";
        }
        items.push_back(item);
    }

    // A pass starts a missing server but stops none: one that runs while the file says off is left
    // alone and its item stays "ok". Stopping belongs to the reload that takes the declaration
    // away.
    void serial_port(const board_serial_port& declared) {
        board_item item{"serial_port.server", on_off(declared.server) + " channel " + std::to_string(declared.channel),
                        "", "ok", ""};
        auto running = [] { return !pthread_equal(spp_state().rfcomm_thread, SPP_NO_THREAD); };
        item.actual = on_off(running());
        if (declared.server && !running()) {
            if (!mend_) {
                item.state = "drift";
            } else {
                failure_capture capture;
                if (spp_server(0, nullptr) == VELMAR_BLUETOOTH_SUCCESS) {
                    item.actual = "on";
                    item.state = "applied";
                } else {
                    item.state = "drift";
                    item.detail = capture.reason();
                }
            }
        }
        // Added after the comparison, which works on plain "on" and "off"; this covers a server
        // found running and one just started.
        if (item.actual == "on") item.actual += " channel " + std::to_string(BOARD_SPP_CHANNEL);
        items.push_back(item);
    }

    // Only adds. A device kept by a command but not named in the file gets no item here and stays
    // kept; those dropped from the file are forgotten by apply_changes.
    void kept(const std::vector<keep_request>& declared) {
        for (const keep_request& request : declared) {
            board_item item{"kept_devices[\"" + request.address + "\"]", "kept", "", "ok", ""};
            if (keeper_is_kept(request.address.c_str())) {
                item.actual = "kept";
            } else if (!mend_) {
                item.actual = "not kept";
                item.state = "drift";
            } else if (std::string error; keeper_keep(request, &error)) {
                item.actual = "kept";
                item.state = "applied";
            } else {
                item.actual = "not kept";
                item.state = "drift";
                item.detail = error;
            }
            items.push_back(item);
        }
    }

    // Discovering belongs to the adapter, not to one bus client, so a discovery started by another
    // program counts as on. The filter words are shown but not compared with what BlueZ uses; a
    // changed filter is handled at reload.
    void gateway(const board_gateway& declared) {
        std::string words = on_off(declared.scan);
        for (const std::string& word : declared.filter_words) words += " " + word;
        board_item item{"gateway.scan", words, "", "ok", ""};
        std::string why;
        g_autoptr(GVariant) props = adapter_properties(&why);
        const bool discovering = props && vardict_bool(props, "Discovering");
        item.actual = props ? on_off(discovering) : "unknown";
        if (declared.scan && !discovering) {
            if (!mend_) {
                item.state = "drift";
                // Empty when the properties could be read, so a detail appears here only for an
                // unknown state.
                item.detail = why;
            } else {
                // The same request a script would send: filter words "--rssi" and "-70" become the
                // arguments "on", "--rssi", "-70". Going through api_scan keeps the parsing and
                // the daemon's one filter in a single place.
                api_request request;
                request.cmd = "scan";
                request.args = {"on"};
                request.args.insert(request.args.end(), declared.filter_words.begin(), declared.filter_words.end());
                failure_capture capture;
                if (api_scan(request) == VELMAR_BLUETOOTH_SUCCESS) {
                    item.actual = "on";
                    item.state = "applied";
                } else {
                    item.state = "drift";
                    item.detail = capture.reason();
                }
            }
        }
        items.push_back(item);
    }

private:
    bool mend_;

    // Padded to six digits so declared and actual line up: 0x104 becomes "0x000104". A value of
    // eight digits still fits, with 11 bytes of the 16 used.
    static std::string hex_class(guint32 value) {
        char text[16];
        snprintf(text, sizeof text, "0x%06x", value);
        return text;
    }

    // Compares, and sets the property when it differs and the pass mends.
    void settle(board_item item, bool differs, bool known, const std::string& why, const char* name, GVariant* value) {
        // The new value arrives floating. Taking the reference here frees it on the paths that
        // send nothing, and keeps it alive through the call on the one that does.
        g_autoptr(GVariant) owned = g_variant_ref_sink(value);
        // A property that could not be read is not written either, even in a mending pass: without
        // a known value there is no difference to mend.
        if (!known) {
            item.actual = "unknown";
            item.state = "drift";
            item.detail = why;
        } else if (differs) {
            std::string failed;
            if (!mend_) {
                item.state = "drift";
            } else if (set_adapter_property(name, owned, &failed)) {
                // BlueZ accepted the value, so the declared text is taken as the actual one
                // without a second read.
                item.actual = item.declared;
                item.state = "applied";
            } else {
                item.state = "drift";
                item.detail = failed;
            }
        }
        items.push_back(item);
    }

    // Both texts are quoted, so spaces or an empty alias stay visible in the log. The comparison
    // uses the raw strings. A null `actual` makes the item unknown, whatever `known` says.
    void text_property(const char* item, const char* name, const std::string& declared, const char* actual,
                       bool known, const std::string& why) {
        const std::string declared_text = json_quote(declared);
        const std::string actual_text = actual ? json_quote(actual) : "unknown";
        settle({item, declared_text, actual_text, "ok", ""}, !actual || declared != actual, known && actual, why, name,
               g_variant_new_string(declared.c_str()));
    }

    // The lookup writes a gboolean, which is an int, hence the conversion before comparing. If it
    // fails, `actual` stays FALSE and the item briefly reads "off"; settle() replaces that by
    // "unknown".
    void flag_property(const char* item, const char* name, bool declared, GVariant* props, const std::string& why) {
        gboolean actual = FALSE;
        const bool known = props && g_variant_lookup(props, name, "b", &actual);
        settle({item, on_off(declared), on_off(actual), "ok", ""}, known && bool(actual) != declared, known,
               props ? std::string("BlueZ gives no ") + name : why, name, g_variant_new_boolean(declared));
    }

    // As flag_property, for "u" values. The lookup fails on another type, so a property of the
    // wrong type is reported as not given rather than misread.
    void number_property(const char* item, const char* name, guint32 declared, GVariant* props, const std::string& why) {
        guint32 actual = 0;
        const bool known = props && g_variant_lookup(props, name, "u", &actual);
        settle({item, std::to_string(declared), std::to_string(actual), "ok", ""}, known && actual != declared, known,
               props ? std::string("BlueZ gives no ") + name : why, name, g_variant_new_uint32(declared));
    }
};

// The caller must hold the command turn, as the bodies called here are those the commands run. The
// adapter comes first because the later sections work through it. The items keep this order in the
// log, the events and the replies.
std::vector<board_item> run_pass(const board_file& board, bool mend) {
    pass p(mend);
    p.adapter(board.adapter);
    if (board.peripheral) p.peripheral(*board.peripheral);
    if (board.agent) p.agent(board.agent_source);
    if (board.serial_port) p.serial_port(*board.serial_port);
    p.kept(board.kept_devices);
    if (board.gateway) p.gateway(*board.gateway);
    return p.items;
}

// A drift item reads "adapter.powered on (actual off: no reply)", the same item once applied just
// "adapter.powered on". The changes a reload puts in front have no declared text and show their
// name alone.
std::string item_words(const board_item& item) {
    std::string words = item.item + (item.declared.empty() ? "" : " " + item.declared);
    if (item.state == "drift") words += " (actual " + item.actual + (item.detail.empty() ? "" : ": " + item.detail) + ")";
    return words;
}

// One event and one log line for what was done, one for what differs still.
void report(const std::string& reason, const std::vector<board_item>& items) {
    // Items in state "ok" go into neither list. The applied event is published even with an empty
    // list, so a listener learns that a pass has ended; the drift event comes only when something
    // still differs.
    std::vector<std::string> done, drift;
    for (const board_item& item : items) {
        if (item.state == "applied") done.push_back(item_words(item));
        if (item.state == "drift") drift.push_back(item_words(item));
    }
    auto joined = [](const std::vector<std::string>& list) {
        std::string text;
        for (const std::string& entry : list) text += (text.empty() ? "" : "; ") + entry;
        return text;
    };
    g_print("board: applied (%s): %s\n", reason.c_str(), done.empty() ? "nothing to do" : joined(done).c_str());
    if (event_hub_active()) {
        event e("board-applied");
        e.text("reason", reason.c_str()).strings("done", done);
        event_publish(std::move(e));
    }
    if (drift.empty()) return;
    g_print("board: drift (%s): %s\n", reason.c_str(), joined(drift).c_str());
    if (event_hub_active()) {
        event e("board-drift");
        e.text("reason", reason.c_str()).strings("items", drift);
        event_publish(std::move(e));
    }
}

// Copy, pass and store each take their own lock and let it go before the next step. The report
// runs with neither held, so publishing and logging delay no command.
void converge(const std::string& reason) {
    board_file board;
    {
        std::lock_guard lock(board_mutex);
        board = current;
    }
    std::vector<board_item> items;
    {
        std::lock_guard turn(command_turn);
        items = run_pass(board, true);
    }
    report(reason, items);
    std::lock_guard lock(board_mutex);
    last_items = items;
}

bool reload(const std::string& reason, std::vector<json_fault>* faults, std::vector<board_item>* items);

void pass_thread() {
    for (;;) {
        std::vector<std::string> reasons;
        {
            std::unique_lock lock(queue_mutex);
            // The condition is tested before waiting, so a reason queued before this thread got
            // here is not missed.
            queue_ready.wait(lock, [] { return !queued_reasons.empty(); });
        }
        // Slept without the lock and with the first reason still queued: triggers that arrive
        // meanwhile join it, and the swap below takes them all. Those that come after the swap
        // start another pass.
        std::this_thread::sleep_for(SETTLE);
        {
            std::lock_guard lock(queue_mutex);
            reasons.swap(queued_reasons);
        }
        std::string reason;
        bool reloading = false;
        for (const std::string& r : reasons) {
            // "reload" becomes a flag; the other words are joined once each, so powered-off,
            // bluez-back, powered-off gives "powered-off, bluez-back". Searching the joined text
            // is enough because none of the queued words is contained in another.
            if (r == "reload") reloading = true;
            else if (reason.find(r) == std::string::npos) reason += (reason.empty() ? "" : ", ") + r;
        }
        if (reloading) {
            std::vector<json_fault> faults;
            std::vector<board_item> items;
            // A refused file leaves the pass the other triggers asked for.
            if (reload(reason.empty() ? "SIGHUP" : "SIGHUP, " + reason, &faults, &items)) continue;
        }
        // Empty when a refused reload was the only trigger: then there is nothing to do.
        if (!reason.empty()) converge(reason);
    }
}

// Called from the main loop, so it only stores the word: a pass waits for the turn and for BlueZ's
// answers, which would hold the loop up.
void queue_pass(const char* reason) {
    {
        std::lock_guard lock(queue_mutex);
        if (!thread_started) return;  // start-up's own pass comes after
        queued_reasons.push_back(reason);
    }
    queue_ready.notify_one();
}

// ----- reload -----

// A declaration's whole content as its --check-*-file prints it: equal texts, equal content.
template <class Declared>
std::string printed(const std::optional<Declared>& declared, void (*print)(const Declared&, FILE*)) {
    // An absent declaration gives an empty text, so one that appears or vanishes compares as a
    // change, and two absent ones as equal.
    if (!declared) return {};
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) return {};
    print(*declared, out);
    // Closing completes the text and sets `text` and `size`, so both are read only afterwards. The
    // buffer then belongs to this function, hence the free.
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

std::string tree_text(const std::optional<gatt_file_tree>& tree) { return printed(tree, gatt_file_print); }

// Returns a reference, so a board without a peripheral section needs an empty tree that outlives
// the call: the static one.
const std::optional<gatt_file_tree>& tree_of(const board_file& board) {
    static const std::optional<gatt_file_tree> none;
    return board.peripheral ? board.peripheral->gatt : none;
}

// The characteristics whose declaration did not change, by service and characteristic UUID
// (the first of each pair, as a lookup by UUID finds it).
std::set<std::pair<std::string, std::string>> unchanged_characteristics(const gatt_file_tree& before,
                                                                        const gatt_file_tree& after) {
    // A change of flags or of the declared value counts. If the file changes a value from 01 to
    // 02, the pair is left out and the characteristic starts at 02, whatever a client had written
    // to it; with the declaration unchanged, the written value is carried over.
    auto same = [](const gatt_file_characteristic& a, const gatt_file_characteristic& b) {
        return a.uuid == b.uuid && a.flags == b.flags && a.value == b.value;
    };
    std::set<std::pair<std::string, std::string>> kept;
    for (const gatt_file_service& service : after.services)
        for (const gatt_file_characteristic& c : service.characteristics)
            for (const gatt_file_service& old_service : before.services)
                if (old_service.uuid == service.uuid)
                    for (const gatt_file_characteristic& old : old_service.characteristics)
                        if (same(old, c)) kept.insert({service.uuid, c.uuid});
    return kept;
}

using value_map = std::map<std::pair<std::string, std::string>, std::vector<guint8>>;

// Must run while the old tree still exists, since it copies the bytes out of its records. The lock
// keeps a write from changing a value halfway through the copy. Of two records with the same pair
// the first one counts.
value_map current_values(const std::set<std::pair<std::string, std::string>>& wanted) {
    value_map values;
    std::lock_guard lock(gatt_records_mutex);
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        for (GList* c = service ? service->char_data : nullptr; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            const std::pair<std::string, std::string> key{service->serv_uuid, characteristic->char_uuid};
            if (wanted.count(key) && !values.count(key))
                values[key].assign(characteristic->char_value, characteristic->char_value + characteristic->value_length);
        }
    }
    return values;
}

size_t restore_values(const value_map& values) {
    size_t restored = 0;
    std::lock_guard lock(gatt_records_mutex);
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        // Begun anew for each service: within it only the first characteristic of a UUID gets the
        // value, the same one current_values reads.
        std::set<std::pair<std::string, std::string>> done;
        for (GList* c = service ? service->char_data : nullptr; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            const std::pair<std::string, std::string> key{service->serv_uuid, characteristic->char_uuid};
            auto found = values.find(key);
            if (found == values.end() || !done.insert(key).second) continue;
            // Into the record's own buffer, which has room for the longest value: a buffer of
            // the kept value's size would overflow at the next longer write or value-set.
            const size_t capacity = characteristic->whole_value ? GATT_FILE_VALUE_MAX : 1;
            // What does not fit is cut off: five kept bytes for a record without `whole_value`
            // leave one. An empty value copies nothing and sets the length to 0.
            const size_t length = std::min(found->second.size(), capacity);
            if (length > 0) memcpy(characteristic->char_value, found->second.data(), length);
            characteristic->value_length = static_cast<gint32>(length);
            ++restored;
        }
    }
    return restored;
}

// Under the command turn: what changed between `before` and `after` that a pass would not mend
// by itself (a tree, a filter, what is no longer declared). Returns what was done.
std::vector<std::string> apply_changes(const board_file& before, const board_file& after) {
    // Compares the two files, not the file with BlueZ, which is the pass's part. It must run
    // before `current` is replaced and before the pass, which then finds the stopped parts missing
    // and starts them by the new file.
    std::vector<std::string> done;
    const std::string old_tree = tree_text(tree_of(before)), new_tree = tree_text(tree_of(after));
    const bool advertising = gatt_advertisement_registered();
    if (old_tree != new_tree) {
        value_map values;
        // Read before the old tree is taken down below, as its records go with it. Without a tree
        // on both sides there is nothing to carry over.
        if (tree_of(before) && tree_of(after))
            values = current_values(unchanged_characteristics(*tree_of(before), *tree_of(after)));
        // Taken down before the tree it describes. If the new file wants advertising, the
        // following pass finds it off and registers it with the new content.
        if (advertising) gatt_advertise(board_connection, "off");
        if (gatt_services_exist()) gatt_service_unregister(board_connection);
        if (tree_of(after)) {
            // The new tree and its list of persistent values must be in force before gatt_service,
            // which builds the records from the active tree.
            gatt_file_set_active(*tree_of(after));
            board_values_track(board_values_persistent(*tree_of(after)));
            if (gatt_service(board_connection) == VELMAR_BLUETOOTH_SUCCESS) {
                // The order decides who wins: persisted values replace the file's, then the live
                // values from before the reload replace those where a pair is in both.
                restore_persisted();
                const size_t kept = restore_values(values);
                done.push_back("peripheral.gatt replaced (" + std::to_string(kept) + " values kept)");
            } else {
                done.push_back("peripheral.gatt unregistered; the new tree was refused");
            }
        } else {
            board_values_track({});
            done.push_back("peripheral.gatt unregistered");
        }
        // The advertisement's content comes from the tree: the pass registers it anew.
    }
    // Only a server the old file asked for is stopped; one started by a command while the file
    // said nothing is left running.
    const bool serial_before = before.serial_port && before.serial_port->server;
    const bool serial_after = after.serial_port && after.serial_port->server;
    if (serial_before && !serial_after && !pthread_equal(spp_state().rfcomm_thread, SPP_NO_THREAD)) {
        spp_serverstop(0, nullptr);
        done.push_back("serial_port.server off");
    }
    const bool scan_before = before.gateway && before.gateway->scan;
    const bool scan_after = after.gateway && after.gateway->scan;
    // A changed filter needs a stop as well, since a pass does not compare filters. Going from
    // "--rssi -70" to "--rssi -60" stops the scan here, and the pass then starts it with the new
    // words.
    if (scan_before && (!scan_after || before.gateway->filter_words != after.gateway->filter_words)) {
        api_request request;
        request.cmd = "scan";
        request.args = {"off"};
        api_scan(request);
        done.push_back("gateway.scan off");
    }
    // Goes by the two files alone, so a device kept by a command is not touched. A device no
    // longer kept by the time of the reload adds no line.
    std::set<std::string> still;
    for (const keep_request& kept : after.kept_devices) still.insert(kept.address);
    for (const keep_request& kept : before.kept_devices) {
        std::string error;
        if (!still.count(kept.address) && keeper_forget(kept.address, &error) == keeper_forget_result::forgotten)
            done.push_back("kept_devices[\"" + kept.address + "\"] forgotten");
    }
    // The agent answers from its policy in the main loop without a lock: a new one waits.
    if (printed(before.agent, agent_policy_print) != printed(after.agent, agent_policy_print))
        done.push_back("agent: the policy changed; it applies from the next start");
    return done;
}

// Reads the file again. A bad file changes nothing: its faults are returned. Otherwise the
// differences are applied and a pass mends the rest.
bool reload(const std::string& reason, std::vector<json_fault>* faults, std::vector<board_item>* items) {
    board_file after;
    if (board_path.empty()) {
        faults->push_back({"", "the daemon was started without --board-file", "", 0, 0});
        return false;
    }
    if (!board_file_load(board_path.c_str(), &after, faults)) {
        std::string listed;
        for (const json_fault& fault : *faults)
            g_print("board: reload refused: %s: %s\n", board_path.c_str(), json_fault_text(fault).c_str());
        if (event_hub_active()) {
            std::vector<std::string> texts;
            for (const json_fault& fault : *faults) texts.push_back(json_fault_text(fault));
            event e("board-drift");
            e.text("reason", "reload-refused").strings("items", texts);
            event_publish(std::move(e));
        }
        // Returned before the turn is taken and before `current` is touched, so the old file stays
        // in force.
        return false;
    }
    board_file before;
    {
        std::lock_guard lock(board_mutex);
        before = current;
    }
    std::vector<std::string> changes;
    {
        // Held over the changes and the pass together, so no command runs on a half-changed board.
        // board_mutex is taken inside the turn; the other functions here release it before they
        // wait for the turn, and that order keeps the two from deadlocking.
        std::lock_guard turn(command_turn);
        changes = apply_changes(before, after);
        {
            std::lock_guard lock(board_mutex);
            file_kept.clear();
            for (const keep_request& kept : after.kept_devices) file_kept.insert(kept.address);
            current = after;
        }
        *items = run_pass(after, true);
    }
    // Inserted at the front from last to first, which keeps their order: changes A and B before
    // pass items C and D give A, B, C, D.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it)
        items->insert(items->begin(), board_item{*it, "", "", "applied", ""});
    report(reason, *items);
    std::lock_guard lock(board_mutex);
    // The changes are stepped over, so only the pass's own items are stored: with two changes the
    // copy begins at index 2. serve_board looks items up by name, and a change is not an item of
    // the board.
    last_items.assign(items->begin() + static_cast<long>(changes.size()), items->end());
    return true;
}

// ----- triggers, in the main loop -----

void owner_changed(const gchar*, const gchar* new_owner) {
    // An empty new owner means BlueZ has gone, when a pass could do nothing; its return starts
    // one.
    if (new_owner && *new_owner) queue_pass("bluez-back");
}

void adapter_announced() { queue_pass("adapter-appeared"); }

void registration_dropped() { queue_pass("registration-dropped"); }

void properties_changed(const gchar* path, GVariant* parameters) {
    const gchar* adapter = m_adapter.load();
    if (!adapter || g_strcmp0(path, adapter) != 0) return;
    const gchar* interface = nullptr;
    g_autoptr(GVariant) changed = nullptr;
    // `interface` points into `parameters` and must not be freed; `changed` is a reference of its
    // own, released on return. The list of invalidated properties is skipped.
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
    if (g_strcmp0(interface, ADAPTER_IFACE) != 0) return;
    gboolean powered = TRUE;
    // Signals without Powered, and those that switch it on, end here; only a change to off goes
    // further.
    if (!g_variant_lookup(changed, "Powered", "b", &powered) || powered) return;
    bool declared = false;
    {
        std::lock_guard lock(board_mutex);
        // A file that does not mention the power counts like one that says off: the adapter is
        // left as it is.
        declared = current.adapter.powered.value_or(false);
    }
    if (!declared) return;
    // "power off" on either socket is the user's wish: left off until the next pass that
    // another trigger starts. Only a power-off by another client (or rfkill) is mended at once.
    if (const gint64 asked = btctl_power_off_asked_us();
        asked && g_get_monotonic_time() - asked < OWN_POWER_OFF_WINDOW_US) {
        g_print("board: the adapter was switched off by a command; the file says powered\n");
        return;
    }
    queue_pass("powered-off");
}

// ----- the scripting protocol -----

void serve_board(int fd, const api_request& request) {
    // Answers from a fresh look that mends nothing, so asking for the state does not change it.
    reply_sink sink(fd, request.json, false);
    const char* cmd = request.cmd.c_str();
    if (!request.args.empty() || !request.device.empty()) {
        sink.result(API_STATUS_USAGE, "usage: board", cmd, -1);
        return;
    }
    board_file board;
    {
        std::lock_guard lock(board_mutex);
        board = current;
    }
    std::vector<board_item> items;
    {
        // Left unlocked at first so the wait can be bounded by the request's time-out; this
        // handler runs outside the command runner and has to take the turn itself, as the look
        // must not overlap a command.
        std::unique_lock turn(command_turn, std::defer_lock);
        if (!turn.try_lock_for(std::chrono::seconds(request.timeout))) {
            g_print("api: %s timed out waiting for the command turn\n", cmd);
            sink.result(API_STATUS_TIMEOUT, "timed out waiting for another command to end", cmd, -1);
            return;
        }
        items = run_pass(board, false);
    }
    {
        // Why an item still differs is what the last pass that tried to mend it learnt.
        std::lock_guard lock(board_mutex);
        // Only for an item that still differs and has no reason of its own: a look finds the
        // difference, the last mending pass knows why it could not be removed.
        for (board_item& item : items)
            for (const board_item& before : last_items)
                if (item.state == "drift" && item.detail.empty() && before.item == item.item) item.detail = before.detail;
    }
    {
        reply_record file("board");
        file.set("file", board_path.empty() ? nullptr : board_path.c_str());
        sink.data(file);
    }
    for (const board_item& item : items) {
        reply_record record("board-item");
        record.set("item", item.item.c_str())
            .set("declared", item.declared.c_str())
            .set("actual", item.actual.c_str())
            .set("state", item.state.c_str())
            .set("detail", item.detail.empty() ? nullptr : item.detail.c_str());
        sink.data(record);
    }
    g_print("api: %s 0 %s\n", cmd, result_text(VELMAR_BLUETOOTH_SUCCESS));
    sink.result(0, result_text(VELMAR_BLUETOOTH_SUCCESS), cmd, 0);
}

// GLib calls this from the main loop, not in signal context, so taking the queue's lock is
// allowed. The reading is left to the pass thread. Continuing keeps the source for the next
// SIGHUP.
gboolean on_sighup(gpointer) {
    g_print("board: SIGHUP: reading %s again\n", board_path.empty() ? "(no board file)" : board_path.c_str());
    queue_pass("reload");
    return G_SOURCE_CONTINUE;
}

// Runs the reload on the connection's own thread instead of queueing it, so the reply can carry
// the faults or the items. It needs no turn from the command runner, because reload() takes it.
void serve_reload(int fd, const api_request& request) {
    reply_sink sink(fd, request.json, false);
    const char* cmd = request.cmd.c_str();
    if (!request.args.empty() || !request.device.empty()) {
        sink.result(API_STATUS_USAGE, "usage: reload", cmd, -1);
        return;
    }
    std::vector<json_fault> faults;
    std::vector<board_item> items;
    if (!reload("reload", &faults, &items)) {
        // One message for each fault, so a script gets them all at once; the reason then sums them
        // up, as in "1 error, nothing changed" or "3 errors, nothing changed".
        for (const json_fault& fault : faults) {
            const std::string line = (board_path.empty() ? "" : board_path + ": ") + json_fault_text(fault);
            sink.message(line.c_str());
        }
        const std::string why = std::to_string(faults.size()) + (faults.size() == 1 ? " error" : " errors") +
                                ", nothing changed";
        sink.set_reason(why);
        g_print("api: %s %d %s\n", cmd, VELMAR_BLUETOOTH_FILE_ERR, result_text(VELMAR_BLUETOOTH_FILE_ERR));
        sink.result(VELMAR_BLUETOOTH_FILE_ERR, result_text(VELMAR_BLUETOOTH_FILE_ERR), cmd, VELMAR_BLUETOOTH_FILE_ERR);
        return;
    }
    for (const board_item& item : items) {
        // Only what was applied or still differs is sent, unlike "board", which lists all items.
        if (item.state == "ok") continue;
        reply_record record("board-item");
        record.set("item", item.item.c_str())
            .set("declared", item.declared.empty() ? nullptr : item.declared.c_str())
            .set("actual", item.actual.empty() ? nullptr : item.actual.c_str())
            .set("state", item.state.c_str())
            .set("detail", item.detail.empty() ? nullptr : item.detail.c_str());
        sink.data(record);
    }
    g_print("api: %s 0 %s\n", cmd, result_text(VELMAR_BLUETOOTH_SUCCESS));
    sink.result(0, result_text(VELMAR_BLUETOOTH_SUCCESS), cmd, 0);
}

// True means refused. A device the file names would be kept again by the next pass, so forgetting
// it by command would not last; the reason names the file to edit instead.
bool forget_refused(const std::string& address, std::string* reason) {
    std::lock_guard lock(board_mutex);
    if (!file_kept.count(address)) return false;
    *reason = address + " is kept by the board file (" + board_path + "): remove it from kept_devices and reload";
    return true;
}

}  // namespace

// Both conflicts are checked before anything is set, so a refusal leaves the daemon's settings as
// they were. A board file without a tree or a policy goes together with the separate option for
// it.
bool board_configure(const std::string& path, board_file board, bool gatt_file_given, bool agent_file_given) {
    if (board.peripheral && board.peripheral->gatt && gatt_file_given) {
        fprintf(stderr, "halyard: %s declares the GATT tree; --gatt-file gives one too\n", path.c_str());
        return false;
    }
    if (board.agent && agent_file_given) {
        fprintf(stderr, "halyard: %s declares the agent's policy; --agent-file gives one too\n", path.c_str());
        return false;
    }
    // The tree and its persistent values have to be in force before the first pass, which
    // registers the application from them.
    if (board.peripheral && board.peripheral->gatt) {
        gatt_file_set_active(*board.peripheral->gatt);
        board_values_track(board_values_persistent(*board.peripheral->gatt));
    }
    if (board.agent) agent_configure(*board.agent, agent_enabled());
    board_path = path;
    std::lock_guard lock(board_mutex);
    for (const keep_request& kept : board.kept_devices) file_kept.insert(kept.address);
    // Moved last, since the lines above still read from `board`.
    current = std::move(board);
    return true;
}

bool board_keeps(const std::string& address) {
    std::lock_guard lock(board_mutex);
    return file_kept.count(address) != 0;
}

// Joins the triggers to the queue. They may fire before board_start: queue_pass drops them then,
// and the start pass covers what they reported.
void board_subscribe() {
    bluez_owner_subscribe(owner_changed);
    registry_observer observer;
    observer.adapter_announced = adapter_announced;
    observer.properties_changed = properties_changed;
    registry_subscribe(observer);
    board_register_commands();
    gatt_advertisement_on_release(registration_dropped);
    g_unix_signal_add(SIGHUP, on_sighup, nullptr);
}

void board_register_commands() {
    api_register_outside_turn("board", serve_board);
    api_register_outside_turn("reload", serve_reload);
    api_forget_set_refusal(forget_refused);
}

void board_start(GDBusConnection* conn) {
    // Set before the thread is made, which reads it without a lock.
    board_connection = conn;
    {
        std::lock_guard lock(queue_mutex);
        thread_started = true;
        // Queued before the thread exists, so its first wait ends at once. From here on other
        // triggers are accepted too, and those within the settling time share this first pass.
        queued_reasons.push_back("start");
    }
    // Detached because its loop has no end: it runs as long as the daemon does.
    std::thread(pass_thread).detach();
    queue_ready.notify_one();
}
