// Reading and checking the board file. Every key is checked against what it may hold and faults
// are collected, not stopped at, so that one run of "--check-board-file" shows all of them. The
// GATT tree and the agent's policy are checked by their own loaders, in the same schema as
// --gatt-file and --agent-file, whether inline or in a file of their own.
#include "board/board_file.h"

#include <algorithm>
#include <initializer_list>
#include <set>

#include "api/api_scan.h"
#include "common/identifiers.h"
#include "common/json_checker.h"

namespace {

// The longest alias BlueZ keeps (a device name is 248 bytes).
constexpr size_t ALIAS_MAX = 248;

// A reason that repeats the input, which may hold control bytes: escaped as a value is.
std::string escaped(const std::string& reason) {
    // json_quote puts a quote mark at either end; dropping the first and last byte leaves only the
    // escaped text, so a quoted form of 12 bytes yields the 10 from index 1.
    const std::string quoted = json_quote(reason);
    return quoted.substr(1, quoted.size() - 2);
}

// Walks the board file's sections, each method taking one section's node and the struct it fills.
// Faults gather in the inherited `faults`, and a method goes on to its next key after a bad one.
// The structs are filled along the way, so after a fault they may be half set; their content
// counts only if `faults` is still empty at the end, which board_file_check tests.
class checker : public json_checker {
public:
    // The document itself is named so, as a fault's path is never empty.
    JsonObject* root_object(JsonNode* node, std::initializer_list<const char*> known) {
        // Testing the kind here keeps object() from having to report it under the empty path it is
        // handed below.
        if (!JSON_NODE_HOLDS_OBJECT(node)) {
            fail("(document)", std::string("must be an object, not ") + json_node_kind(node), node);
            return nullptr;
        }
        return object(node, "", known);
    }

    // Both bounds are inclusive. `out` is written before the range test, so after a false return
    // it may hold the value that was refused; callers use it only on true. With 0 to 86400, the
    // value 86400 passes, while 86401 gives the fault "must be 0 to 86400" and returns false.
    bool integer(JsonNode* node, const std::string& path, int64_t low, int64_t high, int64_t* out) {
        // A fraction such as 1.5 is held as a double, not as G_TYPE_INT64, so it is refused here
        // and not rounded.
        if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64) {
            fail(path, std::string("must be a whole number, not ") + json_node_kind(node), node);
            return false;
        }
        *out = json_node_get_int(node);
        if (*out >= low && *out <= high) return true;
        fail(path, "must be " + std::to_string(low) + " to " + std::to_string(high), node);
        return false;
    }

    // An absent key leaves its optional empty, which is how "not declared" stays distinct from
    // "off" or 0. A bad value leaves its field empty too, and the keys after it are still checked.
    void adapter(JsonNode* node, board_adapter* out) {
        const std::string path = "adapter";
        JsonObject* obj = object(node, path, {"alias", "powered", "discoverable", "discoverable_timeout",
                                              "pairable", "pairable_timeout", "class"});
        if (!obj) return;
        if (JsonNode* n = json_object_get_member(obj, "alias")) {
            std::string alias;
            if (string(n, json_path_member(path, "alias"), &alias)) {
                // The size is in bytes, not letters: 124 letters of two bytes each make 248 and
                // pass, 125 make 250 and fail.
                if (alias.size() > ALIAS_MAX)
                    fail(json_path_member(path, "alias"), "longer than " + std::to_string(ALIAS_MAX) + " bytes", n);
                else
                    out->alias = alias;
            }
        }
        // Ties a key to the optional it fills, so that one loop treats the three switches alike. A
        // new switch needs a row here and its name in the list of known keys above.
        struct flag {
            const char* name;
            std::optional<bool>* value;
        };
        for (const flag& f : {flag{"powered", &out->powered}, flag{"discoverable", &out->discoverable},
                              flag{"pairable", &out->pairable}}) {
            // The value is read into a plain bool first, because the target is an optional that
            // must stay empty unless the read succeeds.
            bool value = false;
            if (JsonNode* n = json_object_get_member(obj, f.name); n && boolean(n, json_path_member(path, f.name), &value))
                *f.value = value;
        }
        // The same pairing for numbers, with the highest value each key may hold; the lowest is 0
        // for all three.
        struct number {
            const char* name;
            std::optional<uint32_t>* value;
            int64_t high;
        };
        for (const number& f : {number{"discoverable_timeout", &out->discoverable_timeout, BOARD_TIMEOUT_MAX_S},
                                number{"pairable_timeout", &out->pairable_timeout, BOARD_TIMEOUT_MAX_S},
                                number{"class", &out->device_class, 0xffffff}}) {
            // Read as 64 bits, so that a negative or huge number reaches the range test unchanged.
            // The cast after it loses nothing: the largest bound in the table, 0xffffff, is
            // 16777215 and fits 32 bits.
            int64_t value = 0;
            if (JsonNode* n = json_object_get_member(obj, f.name);
                n && integer(n, json_path_member(path, f.name), 0, f.high, &value))
                *f.value = static_cast<uint32_t>(value);
        }
    }

    // A GATT tree or an agent policy: a path to a file of that schema, or the object inline.
    // A referenced file's faults are given at this key, in the referenced file's own form.
    template <class Loaded, class Check, class Load>
    bool included(JsonNode* node, const std::string& path, const std::string& base_dir, Loaded* out,
                  std::string* source, Check check, Load load) {
        // The loader's faults are gathered apart from our own, because their paths start at the
        // included document's root and have to be recast before they join `faults`.
        std::vector<json_fault> inner;
        bool ok = false;
        if (JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_STRING) {
            std::string file = json_node_get_string(node);
            if (file.empty()) {
                // The return also guards the look at file[0] further down.
                fail(path, "an empty path", node);
                return false;
            }
            *source = file;
            // `source` has already taken the path as written; only `file` is joined. With the base
            // "/etc/board", "gatt.json" becomes "/etc/board/gatt.json", while "/srv/gatt.json"
            // stays as it is. An empty base leaves a relative path to the working directory.
            if (file[0] != '/' && !base_dir.empty()) file = base_dir + "/" + file;
            ok = load(file.c_str(), out, &inner);
            // The inner path means nothing in the board file, so it goes into the reason's text,
            // and the fault itself points at the key that names the file.
            for (const json_fault& f : inner)
                fail(path, "in " + file + ": " + json_fault_text(f), node);
            return ok;
        }
        if (!JSON_NODE_HOLDS_OBJECT(node)) {
            fail(path, std::string("must be a path or an object, not ") + json_node_kind(node), node);
            return false;
        }
        *source = "inline";
        ok = check(node, out, &inner);
        // Here the included object is part of this document, so each path is extended to start
        // from the board file's root. Under "peripheral.gatt", an inner "services[0].uuid" becomes
        // "peripheral.gatt.services[0].uuid", an inner "[0]" becomes "peripheral.gatt[0]" with no
        // dot, and an empty one becomes "peripheral.gatt".
        for (json_fault& f : inner) {
            if (f.path.empty()) f.path = path;
            else f.path = path + (f.path[0] == '[' ? "" : ".") + f.path;
            // Pushed directly and not through fail(), so that the reason and the value the loader
            // recorded stay as they are.
            faults.push_back(std::move(f));
        }
        return ok;
    }

    void peripheral(JsonNode* node, const std::string& base_dir, board_peripheral* out) {
        const std::string path = "peripheral";
        JsonObject* obj = object(node, path, {"gatt", "advertising"});
        if (!obj) return;
        if (JsonNode* n = json_object_get_member(obj, "gatt")) {
            // A local tree, so that `out->gatt` is set only after a clean load with at least one
            // service. `gatt_source` is written in any case, so it does not tell whether there is
            // a tree.
            gatt_file_tree tree;
            if (included(n, json_path_member(path, "gatt"), base_dir, &tree, &out->gatt_source, gatt_file_check,
                         gatt_file_load)) {
                if (tree.services.empty())
                    fail(json_path_member(path, "gatt"), "declares no service");
                else
                    out->gatt = std::move(tree);
            }
        }
        if (JsonNode* n = json_object_get_member(obj, "advertising")) {
            // The order matters: boolean() fills `out->advertising`, which the next operand reads.
            // The last one asks only whether the "gatt" key is present, so a tree that failed its
            // own check does not bring a second fault here.
            if (boolean(n, json_path_member(path, "advertising"), &out->advertising) && out->advertising &&
                !json_object_get_member(obj, "gatt"))
                fail(json_path_member(path, "advertising"), "advertising needs the gatt tree it advertises", n);
        }
    }

    void serial_port(JsonNode* node, board_serial_port* out) {
        const std::string path = "serial_port";
        JsonObject* obj = object(node, path, {"server", "channel"});
        if (!obj) return;
        if (JsonNode* n = json_object_get_member(obj, "server")) boolean(n, json_path_member(path, "server"), &out->server);
        if (JsonNode* n = json_object_get_member(obj, "channel")) {
            // The channel is checked but not stored, as the struct already starts with the only
            // one allowed. 31 fails the range of 1 to 30, 5 passes it and gets the fault below,
            // and 1 is accepted.
            int64_t channel = 0;
            if (integer(n, json_path_member(path, "channel"), 1, 30, &channel) && channel != BOARD_SPP_CHANNEL)
                fail(json_path_member(path, "channel"), "the server listens on channel 1 only", n);
        }
    }

    // Turns each entry into the words that keep_parse_arguments takes, so that the file and those
    // arguments share one set of rules. A plain string gives just the address A; an object with a
    // notify list of U and V and with scan true gives A --notify U --notify V --scan. An entry
    // with a fault is skipped and the next one is still read.
    void kept_devices(JsonNode* node, std::vector<keep_request>* out) {
        const std::string path = "kept_devices";
        if (!JSON_NODE_HOLDS_ARRAY(node)) {
            fail(path, std::string("must be an array, not ") + json_node_kind(node), node);
            return;
        }
        JsonArray* list = json_node_get_array(node);
        std::set<std::string> seen;
        for (guint i = 0; i < json_array_get_length(list); ++i) {
            const std::string at = json_path_element(path, i);
            JsonNode* item = json_array_get_element(list, i);
            std::vector<std::string> words;
            JsonNode* address_node = item;
            if (JSON_NODE_HOLDS_OBJECT(item)) {
                JsonObject* obj = object(item, at, {"address", "notify", "scan"});
                address_node = json_object_get_member(obj, "address");
                if (!address_node) {
                    // There is no node to quote for a key that is absent, so this fault carries
                    // none.
                    fail(json_path_member(at, "address"), "missing");
                    continue;
                }
                std::string address;
                if (!string(address_node, json_path_member(at, "address"), &address)) continue;
                words.push_back(address);
                if (JsonNode* n = json_object_get_member(obj, "notify")) {
                    if (!JSON_NODE_HOLDS_ARRAY(n)) {
                        fail(json_path_member(at, "notify"), std::string("must be an array, not ") + json_node_kind(n), n);
                        continue;
                    }
                    JsonArray* uuids = json_node_get_array(n);
                    for (guint u = 0; u < json_array_get_length(uuids); ++u) {
                        std::string uuid;
                        // This `continue` belongs to the inner loop: only the bad UUID is left
                        // out, and those after it are still checked. The entry may still be added
                        // to `out`, which does no harm, as the fault makes the whole board be
                        // dropped.
                        if (!string(json_array_get_element(uuids, u), json_path_element(json_path_member(at, "notify"), u), &uuid))
                            continue;
                        words.push_back("--notify");
                        words.push_back(uuid);
                    }
                }
                // False adds no word, exactly as if the key were absent.
                bool scan = false;
                if (JsonNode* n = json_object_get_member(obj, "scan"); n && boolean(n, json_path_member(at, "scan"), &scan) && scan)
                    words.push_back("--scan");
            } else {
                std::string address;
                if (!string(item, at, &address)) continue;
                words.push_back(address);
            }
            keep_request request;
            std::string error;
            if (!keep_parse_arguments(words, &request, &error)) {
                // For an object only its address is shown as the value, not the whole entry;
                // words[0] is always the address, as both branches push it first.
                fail(at, escaped(error), JSON_NODE_HOLDS_OBJECT(item) ? json_quote(words[0]) : json_node_quote(item));
                continue;
            }
            // Compared after parsing, on the address in its normal form, so that two spellings of
            // one device count as the same, whether given as a string or in an object. The first
            // entry stays and the later one is the fault.
            if (!seen.insert(request.address).second) {
                fail(at, "the device is listed twice", json_quote(request.address));
                continue;
            }
            out->push_back(std::move(request));
        }
    }

    void gateway(JsonNode* node, board_gateway* out) {
        const std::string path = "gateway";
        JsonObject* obj = object(node, path, {"scan", "filters"});
        if (!obj) return;
        if (JsonNode* n = json_object_get_member(obj, "scan")) boolean(n, json_path_member(path, "scan"), &out->scan);
        // Taken after "scan" has been read, so a fault in that key does not hold back the check of
        // the whole filter at the end.
        const size_t faults_before = faults.size();
        JsonNode* filters_node = json_object_get_member(obj, "filters");
        if (!filters_node) return;
        const std::string at = json_path_member(path, "filters");
        JsonObject* filters = object(filters_node, at, {"uuids", "rssi", "pathloss", "transport", "duplicates"});
        if (!filters) return;
        // Each key's words are checked as "scan on" checks them, so a fault names its key.
        auto take = [&](const std::string& key_path, JsonNode* n, std::vector<std::string> words) {
            // This filter is thrown away: parsing only proves the words valid. What is kept is the
            // words themselves, added to `filter_words` in the order in which the keys are read
            // below.
            scan_filter filter;
            std::string error;
            if (!scan_parse_filter(words, &filter, &error)) {
                fail(key_path, escaped(error), n);
                return;
            }
            out->filter_words.insert(out->filter_words.end(), words.begin(), words.end());
        };
        if (JsonNode* n = json_object_get_member(filters, "uuids")) {
            const std::string key = json_path_member(at, "uuids");
            if (!JSON_NODE_HOLDS_ARRAY(n)) {
                fail(key, std::string("must be an array, not ") + json_node_kind(n), n);
            } else {
                JsonArray* uuids = json_node_get_array(n);
                for (guint i = 0; i < json_array_get_length(uuids); ++i) {
                    std::string uuid;
                    JsonNode* element = json_array_get_element(uuids, i);
                    // Each UUID gets an option of its own, so two of them give --uuid U --uuid V,
                    // and a bad one is reported by its index.
                    if (string(element, json_path_element(key, i), &uuid))
                        take(json_path_element(key, i), element, {"--uuid", uuid});
                }
            }
        }
        // One wide range serves both keys and only bounds the number before it becomes text;
        // scan_parse_filter then judges it together with its option. An rssi of -70 becomes the
        // two words --rssi and -70.
        for (const char* name : {"rssi", "pathloss"}) {
            JsonNode* n = json_object_get_member(filters, name);
            if (!n) continue;
            int64_t value = 0;
            if (integer(n, json_path_member(at, name), -32768, 65535, &value))
                take(json_path_member(at, name), n, {std::string("--") + name, std::to_string(value)});
        }
        if (JsonNode* n = json_object_get_member(filters, "transport")) {
            std::string transport;
            if (string(n, json_path_member(at, "transport"), &transport))
                take(json_path_member(at, "transport"), n, {"--transport", transport});
        }
        bool duplicates = false;
        if (JsonNode* n = json_object_get_member(filters, "duplicates");
            n && boolean(n, json_path_member(at, "duplicates"), &duplicates) && duplicates)
            take(json_path_member(at, "duplicates"), n, {"--duplicates"});
        // So far each key has been parsed alone; this parses all the words together, for faults
        // that only the combination can show. It is skipped if a filter key has already failed,
        // since the words would then be incomplete, and if no word was gathered.
        if (faults.size() == faults_before && !out->filter_words.empty()) {
            scan_filter whole;
            std::string error;
            if (!scan_parse_filter(out->filter_words, &whole, &error)) fail(at, error);
        }
    }
};

// A bare "board.json" gives ".", so files named in it are looked up as "./gatt.json";
// "/etc/board.json" gives "/etc". The returned string is a copy, made before the GLib one is
// freed.
std::string folder_of(const char* path) {
    g_autofree gchar* dir = g_path_get_dirname(path);
    return dir;
}

}  // namespace

// Fills a local board and moves it out only when no fault was found, which is what keeps the
// caller's board untouched otherwise. New faults are added after those already in the caller's
// list.
bool board_file_check(JsonNode* root, const std::string& base_dir, board_file* board,
                      std::vector<json_fault>* faults) {
    checker check;
    board_file result;
    JsonObject* obj = check.root_object(root, {"adapter", "peripheral", "agent", "serial_port", "kept_devices", "gateway"});
    if (obj) {
        if (JsonNode* n = json_object_get_member(obj, "adapter")) check.adapter(n, &result.adapter);
        if (JsonNode* n = json_object_get_member(obj, "peripheral")) {
            // The section exists as soon as its key does, even as an empty object: {"serial_port":
            // {}} declares a port with the server off, unlike a file without the key. The same
            // holds for the gateway.
            result.peripheral.emplace();
            check.peripheral(n, base_dir, &*result.peripheral);
        }
        if (JsonNode* n = json_object_get_member(obj, "agent")) {
            agent_policy policy;
            // The agent is the exception: it is set only if its policy loads, since there is no
            // useful empty policy to hold its place.
            if (check.included(n, "agent", base_dir, &policy, &result.agent_source, agent_policy_check,
                               agent_policy_load))
                result.agent = std::move(policy);
        }
        if (JsonNode* n = json_object_get_member(obj, "serial_port")) {
            result.serial_port.emplace();
            check.serial_port(n, &*result.serial_port);
        }
        if (JsonNode* n = json_object_get_member(obj, "kept_devices")) check.kept_devices(n, &result.kept_devices);
        if (JsonNode* n = json_object_get_member(obj, "gateway")) {
            result.gateway.emplace();
            check.gateway(n, &*result.gateway);
        }
    }
    if (!check.faults.empty()) {
        faults->insert(faults->end(), check.faults.begin(), check.faults.end());
        return false;
    }
    *board = std::move(result);
    return true;
}

bool board_file_parse(const std::string& text, const std::string& base_dir, board_file* board,
                      std::vector<json_fault>* faults) {
    json_document document;
    if (!json_read(text, &document, faults)) return false;
    return board_file_check(document.root(), base_dir, board, faults);
}

bool board_file_load(const char* path, board_file* board, std::vector<json_fault>* faults) {
    json_document document;
    if (!json_read_file(path, &document, faults)) return false;
    // The folder comes from the board file's own path, so the files it names are found wherever
    // the daemon was started.
    return board_file_check(document.root(), folder_of(path), board, faults);
}

namespace {

// Prints nothing for an undeclared setting, while one declared false prints "off"; the overload
// below likewise prints a declared 0.
void print_optional(FILE* out, const char* name, const std::optional<bool>& value) {
    if (value) fprintf(out, "adapter %s %s\n", name, *value ? "on" : "off");
}

void print_optional(FILE* out, const char* name, const std::optional<uint32_t>& value) {
    if (value) fprintf(out, "adapter %s %u\n", name, *value);
}

}  // namespace

void board_file_print(const board_file& board, FILE* out) {
    const board_adapter& a = board.adapter;
    if (a.alias) fprintf(out, "adapter alias %s\n", json_quote(*a.alias).c_str());
    print_optional(out, "powered", a.powered);
    print_optional(out, "discoverable", a.discoverable);
    print_optional(out, "discoverable_timeout", a.discoverable_timeout);
    print_optional(out, "pairable", a.pairable);
    print_optional(out, "pairable_timeout", a.pairable_timeout);
    // Six hex digits for 24 bits, with leading zeros: 512 prints as 0x000200.
    if (a.device_class) fprintf(out, "adapter class 0x%06x\n", *a.device_class);
    if (board.peripheral) {
        const board_peripheral& p = *board.peripheral;
        if (p.gatt) {
            fprintf(out, "peripheral gatt %s\n", json_quote(p.gatt_source).c_str());
            gatt_file_print(*p.gatt, out);
        }
        fprintf(out, "peripheral advertising %s\n", p.advertising ? "on" : "off");
    }
    if (board.agent) {
        fprintf(out, "agent %s\n", json_quote(board.agent_source).c_str());
        agent_policy_print(*board.agent, out);
    }
    if (board.serial_port)
        fprintf(out, "serial_port server %s channel %d\n", board.serial_port->server ? "on" : "off",
                board.serial_port->channel);
    for (const keep_request& kept : board.kept_devices) {
        fprintf(out, "kept %s", kept.address.c_str());
        for (const std::string& uuid : kept.notify) fprintf(out, " --notify %s", uuid.c_str());
        fprintf(out, "%s\n", kept.scan ? " --scan" : "");
    }
    if (board.gateway) {
        fprintf(out, "gateway scan %s", board.gateway->scan ? "on" : "off");
        // These are the words as they were checked, so the line reads like the command, as in
        // "gateway scan on --rssi -70".
        for (const std::string& word : board.gateway->filter_words) fprintf(out, " %s", word.c_str());
        fputs("\n", out);
    }
}
