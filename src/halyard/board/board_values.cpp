/*
 * Keeps the latest values of tracked characteristics in memory and has one background thread copy
 * them to a file. board_values_open reads the file and subscribes to stored values;
 * board_values_track then says which keys count. From there value_stored updates the map and
 * raises a counter, and the writer saves the whole map until its own counter has caught up. One
 * mutex guards all of this state, and it is released while the disk is written.
 */
#include "board/board_values.h"

#include <condition_variable>
#include <glib.h>
#include <mutex>
#include <thread>

#include "bus/variant_map.h"
#include "common/identifiers.h"
#include "common/json_reader.h"
#include "common/state_file.h"
#include "gatt_server/gatt_server.h"

namespace {

constexpr int FORMAT_VERSION = 1;

// Guards the variables below it, down to `writer_started`; take it before reading or changing
// them.
std::mutex values_mutex;
std::condition_variable values_changed;
std::condition_variable values_written;
std::string values_file;  // empty: nowhere to keep them
std::set<board_value_key> tracked;
board_value_map saved;       // what the file holds, or will once written
uint64_t generation = 0;     // changes handed over
uint64_t written = 0;        // changes on disk (or given up)
bool writer_started = false;

std::string hex(const std::vector<uint8_t>& bytes) { return bytes_hex(bytes.data(), bytes.size()); }

void write_file(const std::string& file, const std::string& text) {
    g_autoptr(GError) error = nullptr;
    // Consistent and durable: a temporary file synced and renamed over the old one.
    if (!g_file_set_contents_full(file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                     G_FILE_SET_CONTENTS_DURABLE),
                                  0600, &error))
        g_print("board: cannot keep the persisted values in %s: %s\n", file.c_str(), error ? error->message : "");
}

// Runs for the life of the process. Text and path are copied under the lock, which is then
// released, so a slow disk does not hold up value_stored.
void writer() {
    std::unique_lock lock(values_mutex);
    for (;;) {
        values_changed.wait(lock, [] { return written != generation; });
        const uint64_t taking = generation;
        const std::string text = board_values_render(saved);
        const std::string file = values_file;
        lock.unlock();
        write_file(file, text);
        lock.lock();
        // Set to the count taken before the write, not to the current one. If 5 was taken and two
        // changes came in meanwhile, `written` is 5 and `generation` 7, so the wait falls through
        // and one more write covers both.
        written = taking;
        values_written.notify_all();
    }
}

// Called for each value the GATT server stores. It ends early when there is no file, when the key
// is not tracked or when the value is unchanged, so repeated equal writes cost no disk access. The
// thread starts at the first real change, and only once.
void value_stored(const std::string& service_uuid, const std::string& char_uuid, const std::vector<guint8>& value) {
    std::lock_guard lock(values_mutex);
    const board_value_key key{service_uuid, char_uuid};
    if (values_file.empty() || !tracked.count(key)) return;
    auto found = saved.find(key);
    if (found != saved.end() && found->second == value) return;
    saved[key] = value;
    ++generation;
    if (!writer_started) {
        writer_started = true;
        std::thread(writer).detach();
    }
    values_changed.notify_one();
}

}  // namespace

std::set<board_value_key> board_values_persistent(const gatt_file_tree& tree) {
    std::set<board_value_key> keys;
    for (const gatt_file_service& service : tree.services)
        for (const gatt_file_characteristic& c : service.characteristics)
            if (c.persist) keys.insert({service.uuid, c.uuid});
    return keys;
}

// The map is ordered by service and then characteristic, so equal values always give equal text.
// The bytes 1 and 16 under service S and characteristic C become "S/C": "0110".
std::string board_values_render(const board_value_map& values) {
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "version");
    json_builder_add_int_value(builder, FORMAT_VERSION);
    json_builder_set_member_name(builder, "values");
    json_builder_begin_object(builder);
    for (const auto& [key, value] : values) {
        json_builder_set_member_name(builder, (key.first + "/" + key.second).c_str());
        json_builder_add_string_value(builder, hex(value).c_str());
    }
    json_builder_end_object(builder);
    json_builder_end_object(builder);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    json_generator_set_root(generator, root);
    json_generator_set_pretty(generator, TRUE);
    g_autofree gchar* text = json_generator_to_data(generator, nullptr);
    return std::string(text) + "\n";
}

// All or nothing: entries gather in a local map, and `values` is replaced only when every one has
// passed.
bool board_values_parse(const std::string& text, board_value_map* values, std::string* error) {
    json_document document;
    std::vector<json_fault> faults;
    if (!json_read(text, &document, &faults, 4)) {
        *error = json_fault_text(faults.at(0));
        return false;
    }
    JsonNode* root = document.root();
    JsonObject* obj = JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
    JsonNode* version = obj ? json_object_get_member(obj, "version") : nullptr;
    JsonNode* list = obj ? json_object_get_member(obj, "values") : nullptr;
    if (!version || !JSON_NODE_HOLDS_VALUE(version) || json_node_get_value_type(version) != G_TYPE_INT64 ||
        json_node_get_int(version) != FORMAT_VERSION || !list || !JSON_NODE_HOLDS_OBJECT(list)) {
        *error = "not a values file of version 1";
        return false;
    }
    board_value_map read;
    // Frees only the list; the names in it belong to the object, which `document` keeps alive.
    g_autoptr(GList) names = json_object_get_members(json_node_get_object(list));
    for (GList* l = names; l; l = l->next) {
        const std::string name = static_cast<const char*>(l->data);
        JsonNode* node = json_object_get_member(json_node_get_object(list), name.c_str());
        const size_t slash = name.find('/');
        std::vector<uint8_t> bytes;
        std::string why;
        // A name without a slash gives two empty strings, which the test below refuses just like a
        // UUID that does not normalise.
        const std::string service = slash == std::string::npos ? "" : bt_uuid_normalize(name.substr(0, slash));
        const std::string characteristic = slash == std::string::npos ? "" : bt_uuid_normalize(name.substr(slash + 1));
        if (service.empty() || characteristic.empty() || !JSON_NODE_HOLDS_VALUE(node) ||
            json_node_get_value_type(node) != G_TYPE_STRING || !bt_hex_decode(json_node_get_string(node), &bytes, &why) ||
            bytes.size() > GATT_FILE_VALUE_MAX) {
            *error = "values[" + json_quote(name) + "]: not SERVICE/CHARACTERISTIC with a value of at most 512 bytes in hex";
            return false;
        }
        read[{service, characteristic}] = std::move(bytes);
    }
    *values = std::move(read);
    return true;
}

// The subscription comes first, but value_stored ignores everything while `values_file` is empty.
// Each early return below therefore leaves persistence off without further steps.
void board_values_open(const std::string& state_dir) {
    gatt_value_subscribe(value_stored);
    std::string why;
    if (state_dir_check(state_dir, &why) == state_file_status::refused) {
        g_print("board: persisted values are not kept: %s\n", why.c_str());
        return;
    }
    const std::string file = state_dir + "/values.json";
    std::string text;
    board_value_map read;
    switch (state_file_read(file, BOARD_VALUES_FILE_MAX, &text, &why)) {
    // Normal at a first start, hence no message; `read` stays empty.
    case state_file_status::absent: break;
    case state_file_status::refused:
        g_print("board: %s refused (%s): no value is restored from it\n", file.c_str(), why.c_str());
        break;
    case state_file_status::read:
        if (!board_values_parse(text, &read, &why))
            g_print("board: %s is damaged (%s): no value is restored from it\n", file.c_str(), why.c_str());
        break;
    }
    if (g_mkdir_with_parents(state_dir.c_str(), 0755) < 0) {
        g_print("board: cannot create %s: persisted values are not kept\n", state_dir.c_str());
        return;
    }
    // Locked only now, so that no file access happens under the mutex.
    std::lock_guard lock(values_mutex);
    values_file = file;
    saved = std::move(read);
}

// Replaces the set but leaves `saved` alone, so a key that is tracked again later finds its old
// value.
void board_values_track(const std::set<board_value_key>& keys) {
    std::lock_guard lock(values_mutex);
    tracked = keys;
}

board_value_map board_values_saved() {
    std::lock_guard lock(values_mutex);
    board_value_map values;
    for (const auto& [key, value] : saved)
        if (tracked.count(key)) values[key] = value;
    return values;
}

// Returns at once if nothing has changed, as both counters are then equal.
void board_values_flush() {
    std::unique_lock lock(values_mutex);
    values_written.wait(lock, [] { return written == generation; });
}
