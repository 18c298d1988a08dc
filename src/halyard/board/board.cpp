// Converging the board to its file. The triggers only queue a pass with its reason; one thread
// runs the passes, each under the command turn, so a pass never overlaps a command and never
// runs in the main loop, which has to answer BlueZ while the application and the advertisement
// are registered. A pass reads what BlueZ has, mends what differs and reports both.
#include "board/board.h"

#include <chrono>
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
#include "events/event_hub.h"
#include "gatt_server/gatt_file.h"
#include "gatt_server/gatt_server.h"
#include "keeper/keeper.h"
#include "spp/spp.h"

namespace {

// Signals come in bursts (an owner and its adapter, a power-off and the properties it
// changes): a pass waits this long after the first trigger and runs once for all of them.
constexpr auto SETTLE = std::chrono::milliseconds(150);

GDBusConnection* board_connection = nullptr;
std::string board_path;  // the file, as given; set at start-up

// The file in force and the items of the last pass; guarded by board_mutex, never held across
// a bus call.
std::mutex board_mutex;
board_file current;
std::vector<board_item> last_items;
std::set<std::string> file_kept;  // addresses the file keeps

// The queue of the pass thread.
std::mutex queue_mutex;
std::condition_variable queue_ready;
std::vector<std::string> queued_reasons;
bool thread_started = false;

std::string on_off(bool value) { return value ? "on" : "off"; }

// What a command body printed or BlueZ answered when it failed, from a reply that goes nowhere:
// the same reason a script would be given.
class failure_capture {
public:
    failure_capture() : sink_(-1, true, false) { reply_set_active(&sink_); }
    ~failure_capture() { reply_set_active(nullptr); }
    failure_capture(const failure_capture&) = delete;
    failure_capture& operator=(const failure_capture&) = delete;
    std::string reason() const {
        std::string why = sink_.reason();
        return why.empty() ? "it failed" : why;
    }

private:
    reply_sink sink_;
};

// The adapter's properties as BlueZ has them now; null without an adapter or an answer.
GVariant* adapter_properties(std::string* why) {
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
    return g_variant_get_child_value(reply, 0);
}

bool set_adapter_property(const char* name, GVariant* value, std::string* why) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        bluez_call(board_connection, m_adapter.load(), PROPERTIES_IFACE, "Set",
                   g_variant_new("(ssv)", ADAPTER_IFACE, name, value), &error);
    if (reply) return true;
    *why = error ? error->message : "no reply";
    return false;
}

class pass {
public:
    pass(bool mend) : mend_(mend) {}
    std::vector<board_item> items;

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
                if (gatt_service(board_connection) == VELMAR_BLUETOOTH_SUCCESS) {
                    item.actual = "registered";
                    item.state = "applied";
                } else {
                    item.actual = gatt_services_exist() ? "not registered" : "none";
                    item.state = "drift";
                    item.detail = capture.reason();
                }
            }
            items.push_back(item);
        }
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

    void agent(const std::string& source) {
        board_item item{"agent", source, agent_enabled() ? "the file's policy" : "not run (--no-agent)", "ok", ""};
        if (!agent_enabled()) {
            item.state = "drift";
            item.detail = "--no-agent";
        }
        items.push_back(item);
    }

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
        if (item.actual == "on") item.actual += " channel " + std::to_string(BOARD_SPP_CHANNEL);
        items.push_back(item);
    }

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
                item.detail = why;
            } else {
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

    static std::string hex_class(guint32 value) {
        char text[16];
        snprintf(text, sizeof text, "0x%06x", value);
        return text;
    }

    // Compares, and sets the property when it differs and the pass mends.
    void settle(board_item item, bool differs, bool known, const std::string& why, const char* name, GVariant* value) {
        g_autoptr(GVariant) owned = g_variant_ref_sink(value);
        if (!known) {
            item.actual = "unknown";
            item.state = "drift";
            item.detail = why;
        } else if (differs) {
            std::string failed;
            if (!mend_) {
                item.state = "drift";
            } else if (set_adapter_property(name, owned, &failed)) {
                item.actual = item.declared;
                item.state = "applied";
            } else {
                item.state = "drift";
                item.detail = failed;
            }
        }
        items.push_back(item);
    }

    void text_property(const char* item, const char* name, const std::string& declared, const char* actual,
                       bool known, const std::string& why) {
        const std::string declared_text = json_quote(declared);
        const std::string actual_text = actual ? json_quote(actual) : "unknown";
        settle({item, declared_text, actual_text, "ok", ""}, !actual || declared != actual, known && actual, why, name,
               g_variant_new_string(declared.c_str()));
    }

    void flag_property(const char* item, const char* name, bool declared, GVariant* props, const std::string& why) {
        gboolean actual = FALSE;
        const bool known = props && g_variant_lookup(props, name, "b", &actual);
        settle({item, on_off(declared), on_off(actual), "ok", ""}, known && bool(actual) != declared, known,
               props ? std::string("BlueZ gives no ") + name : why, name, g_variant_new_boolean(declared));
    }

    void number_property(const char* item, const char* name, guint32 declared, GVariant* props, const std::string& why) {
        guint32 actual = 0;
        const bool known = props && g_variant_lookup(props, name, "u", &actual);
        settle({item, std::to_string(declared), std::to_string(actual), "ok", ""}, known && actual != declared, known,
               props ? std::string("BlueZ gives no ") + name : why, name, g_variant_new_uint32(declared));
    }
};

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

std::string item_words(const board_item& item) {
    std::string words = item.item + " " + item.declared;
    if (item.state == "drift") words += " (actual " + item.actual + (item.detail.empty() ? "" : ": " + item.detail) + ")";
    return words;
}

// One event and one log line for what was done, one for what differs still.
void report(const std::string& reason, const std::vector<board_item>& items) {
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

void pass_thread() {
    for (;;) {
        std::vector<std::string> reasons;
        {
            std::unique_lock lock(queue_mutex);
            queue_ready.wait(lock, [] { return !queued_reasons.empty(); });
        }
        std::this_thread::sleep_for(SETTLE);
        {
            std::lock_guard lock(queue_mutex);
            reasons.swap(queued_reasons);
        }
        std::string reason;
        for (const std::string& r : reasons)
            if (reason.find(r) == std::string::npos) reason += (reason.empty() ? "" : ", ") + r;
        converge(reason);
    }
}

void queue_pass(const char* reason) {
    {
        std::lock_guard lock(queue_mutex);
        if (!thread_started) return;  // start-up's own pass comes after
        queued_reasons.push_back(reason);
    }
    queue_ready.notify_one();
}

// ----- triggers, in the main loop -----

void owner_changed(const gchar*, const gchar* new_owner) {
    if (new_owner && *new_owner) queue_pass("bluez-back");
}

void adapter_announced() { queue_pass("adapter-appeared"); }

void properties_changed(const gchar* path, GVariant* parameters) {
    const gchar* adapter = m_adapter.load();
    if (!adapter || g_strcmp0(path, adapter) != 0) return;
    const gchar* interface = nullptr;
    g_autoptr(GVariant) changed = nullptr;
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
    if (g_strcmp0(interface, ADAPTER_IFACE) != 0) return;
    gboolean powered = TRUE;
    if (!g_variant_lookup(changed, "Powered", "b", &powered) || powered) return;
    bool declared = false;
    {
        std::lock_guard lock(board_mutex);
        declared = current.adapter.powered.value_or(false);
    }
    if (declared) queue_pass("powered-off");
}

// ----- the scripting protocol -----

void serve_board(int fd, const api_request& request) {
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

bool forget_refused(const std::string& address, std::string* reason) {
    std::lock_guard lock(board_mutex);
    if (!file_kept.count(address)) return false;
    *reason = address + " is kept by the board file (" + board_path + "): remove it from kept_devices and reload";
    return true;
}

}  // namespace

bool board_configure(const std::string& path, board_file board, bool gatt_file_given, bool agent_file_given) {
    if (board.peripheral && board.peripheral->gatt && gatt_file_given) {
        fprintf(stderr, "halyard: %s declares the GATT tree; --gatt-file gives one too\n", path.c_str());
        return false;
    }
    if (board.agent && agent_file_given) {
        fprintf(stderr, "halyard: %s declares the agent's policy; --agent-file gives one too\n", path.c_str());
        return false;
    }
    if (board.peripheral && board.peripheral->gatt) gatt_file_set_active(*board.peripheral->gatt);
    if (board.agent) agent_configure(*board.agent, agent_enabled());
    board_path = path;
    std::lock_guard lock(board_mutex);
    for (const keep_request& kept : board.kept_devices) file_kept.insert(kept.address);
    current = std::move(board);
    return true;
}

bool board_keeps(const std::string& address) {
    std::lock_guard lock(board_mutex);
    return file_kept.count(address) != 0;
}

void board_subscribe() {
    bluez_owner_subscribe(owner_changed);
    registry_observer observer;
    observer.adapter_announced = adapter_announced;
    observer.properties_changed = properties_changed;
    registry_subscribe(observer);
    api_register_stream("board", serve_board);
    api_forget_set_refusal(forget_refused);
}

void board_start(GDBusConnection* conn) {
    board_connection = conn;
    {
        std::lock_guard lock(queue_mutex);
        thread_started = true;
        queued_reasons.push_back("start");
    }
    std::thread(pass_thread).detach();
    queue_ready.notify_one();
}
