// Reading and checking a GATT file. Every node is checked against what it may hold, so that a
// typo in a key or a flag is refused instead of silently ignored; errors are collected, not
// stopped at, so one run of "--check-gatt-file" shows all of them.
#include "gatt_server/gatt_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cinttypes>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <json-glib/json-glib.h>
#include <set>

#include "common/identifiers.h"
#include "common/json_checker.h"
#include "common/json_reader.h"
#include "gatt_server/att_errors.h"

namespace {

// BlueZ's flag words (org.bluez.GattCharacteristic1 and GattDescriptor1 "Flags").
const std::set<std::string> characteristic_flags = {
    "broadcast", "read", "write-without-response", "write", "notify", "indicate",
    "authenticated-signed-writes", "extended-properties", "reliable-write",
    "writable-auxiliaries", "encrypt-read", "encrypt-write", "encrypt-notify",
    "encrypt-indicate", "encrypt-authenticated-read", "encrypt-authenticated-write",
    "encrypt-authenticated-notify", "encrypt-authenticated-indicate", "secure-read",
    "secure-write", "secure-notify", "secure-indicate", "authorize",
};
const std::set<std::string> descriptor_flags = {
    "read", "write", "encrypt-read", "encrypt-write", "encrypt-authenticated-read",
    "encrypt-authenticated-write", "secure-read", "secure-write", "authorize",
};

// The Client Characteristic Configuration descriptor, which BlueZ adds by itself to every
// characteristic that notifies or indicates.
constexpr const char* CCC_UUID = "00002902-0000-1000-8000-00805f9b34fb";

class checker : public json_checker {
public:

    static std::string member(const std::string& path, const char* name) { return json_path_member(path, name); }
    static std::string element(const std::string& path, guint index) { return json_path_element(path, index); }

    bool uuid(JsonNode* node, const std::string& path, std::string* out) {
        std::string text;
        if (!string(node, path, &text)) return false;
        *out = bt_uuid_normalize(text);
        if (!out->empty()) return true;
        fail(path, "not a 16-, 32- or 128-bit UUID", json_quote(text));
        return false;
    }

    bool value(JsonNode* node, const std::string& path, gatt_bytes* out) {
        std::string text, reason;
        if (!string(node, path, &text)) return false;
        if (gatt_value_parse(text, out, &reason)) return true;
        fail(path, reason, json_quote(text));
        return false;
    }

    void flags(JsonObject* obj, const std::string& path, const std::set<std::string>& known,
               std::vector<std::string>* out) {
        const std::string at = member(path, "flags");
        JsonNode* node = json_object_get_member(obj, "flags");
        if (!node) {
            fail(at, "missing: every attribute needs at least one flag");
            return;
        }
        JsonArray* list = array(node, at);
        if (!list) return;
        if (json_array_get_length(list) == 0) fail(at, "empty: every attribute needs a flag");
        for (guint i = 0; i < json_array_get_length(list); ++i) {
            std::string word;
            const std::string where = element(at, i);
            if (!string(json_array_get_element(list, i), where, &word)) continue;
            if (!known.count(word))
                fail(where, "unknown flag", json_quote(word));
            else if (std::find(out->begin(), out->end(), word) != out->end())
                fail(where, "flag given twice", json_quote(word));
            else
                out->push_back(word);
        }
    }

    // "read", "write" ("stored", the default, or "ask"), "ask_timeout_ms" and "ask_default".
    void ask(JsonObject* obj, const std::string& path, gatt_file_ask* out) {
        for (const char* key : {"read", "write"}) {
            JsonNode* n = json_object_get_member(obj, key);
            std::string word;
            if (!n || !string(n, member(path, key), &word)) continue;
            if (word != "ask" && word != "stored")
                fail(member(path, key), "must be \"stored\" or \"ask\"", json_quote(word));
            (key[0] == 'r' ? out->read : out->write) = word == "ask";
        }
        if (JsonNode* n = json_object_get_member(obj, "ask_timeout_ms")) {
            const std::string at = member(path, "ask_timeout_ms");
            const bool whole = JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_INT64;
            const gint64 ms = whole ? json_node_get_int(n) : 0;
            if (ms < GATT_ASK_TIMEOUT_MIN_MS || ms > GATT_ASK_TIMEOUT_MAX_MS)
                fail(at, "must be a whole number of milliseconds from " +
                             std::to_string(GATT_ASK_TIMEOUT_MIN_MS) + " to " +
                             std::to_string(GATT_ASK_TIMEOUT_MAX_MS), n);
            else
                out->timeout_ms = static_cast<int>(ms);
        }
        if (JsonNode* n = json_object_get_member(obj, "ask_default")) {
            const std::string at = member(path, "ask_default");
            std::string word;
            att_refusal refusal;
            if (string(n, at, &word)) {
                if (word == "accept" || att_refusal_from_word(word, false, &refusal))
                    out->fallback = word;
                else
                    fail(at, std::string("must be accept, ") + att_refusal_words(), json_quote(word));
            }
        }
        const bool asks = out->read || out->write;
        for (const char* key : {"ask_timeout_ms", "ask_default"})
            if (!asks && json_object_has_member(obj, key))
                fail(member(path, key), "only for an attribute with \"read\" or \"write\" \"ask\"",
                     json_object_get_member(obj, key));
    }

    void descriptor(JsonNode* node, const std::string& path, gatt_file_descriptor* out) {
        JsonObject* obj = object(node, path, {"uuid", "flags", "value", "read", "write",
                                              "ask_timeout_ms", "ask_default"});
        if (!obj) return;
        required_uuid(obj, path, &out->uuid);
        if (out->uuid == CCC_UUID)
            fail(member(path, "uuid"),
                 "the Client Characteristic Configuration descriptor (2902) is added by BlueZ",
                 json_quote(out->uuid));
        flags(obj, path, descriptor_flags, &out->flags);
        if (JsonNode* v = json_object_get_member(obj, "value")) value(v, member(path, "value"), &out->value);
        ask(obj, path, &out->ask);
    }

    void characteristic(JsonNode* node, const std::string& path, gatt_file_characteristic* out) {
        JsonObject* obj = object(node, path, {"uuid", "flags", "value", "descriptors", "read",
                                              "write", "ask_timeout_ms", "ask_default", "persist"});
        if (!obj) return;
        required_uuid(obj, path, &out->uuid);
        flags(obj, path, characteristic_flags, &out->flags);
        if (JsonNode* v = json_object_get_member(obj, "value")) value(v, member(path, "value"), &out->value);
        if (JsonNode* p = json_object_get_member(obj, "persist")) boolean(p, member(path, "persist"), &out->persist);
        ask(obj, path, &out->ask);
        JsonNode* list_node = json_object_get_member(obj, "descriptors");
        JsonArray* list = list_node ? array(list_node, member(path, "descriptors")) : nullptr;
        std::map<std::string, std::string> seen;
        for (guint i = 0; list && i < json_array_get_length(list); ++i) {
            const std::string where = element(member(path, "descriptors"), i);
            out->descriptors.emplace_back();
            descriptor(json_array_get_element(list, i), where, &out->descriptors.back());
            unique(seen, out->descriptors.back().uuid, where, "descriptor", "characteristic");
        }
    }

    void service(JsonNode* node, const std::string& path, gatt_file_service* out) {
        JsonObject* obj = object(node, path, {"uuid", "primary", "characteristics"});
        if (!obj) return;
        required_uuid(obj, path, &out->uuid);
        if (JsonNode* p = json_object_get_member(obj, "primary"))
            boolean(p, member(path, "primary"), &out->primary);
        JsonNode* list_node = json_object_get_member(obj, "characteristics");
        JsonArray* list = list_node ? array(list_node, member(path, "characteristics")) : nullptr;
        // One map per service: the same characteristic UUID may occur in two services but not
        // twice in one.
        std::map<std::string, std::string> seen;
        for (guint i = 0; list && i < json_array_get_length(list); ++i) {
            const std::string where = element(member(path, "characteristics"), i);
            out->characteristics.emplace_back();
            characteristic(json_array_get_element(list, i), where, &out->characteristics.back());
            unique(seen, out->characteristics.back().uuid, where, "characteristic", "service");
        }
    }

    void advertisement(JsonNode* node, const std::string& path, gatt_file_advertisement* out) {
        JsonObject* obj = object(node, path,
                                 {"type", "local_name", "service_uuids", "manufacturer_data",
                                  "service_data", "appearance", "include_tx_power",
                                  "discoverable"});
        if (!obj) return;
        if (JsonNode* n = json_object_get_member(obj, "type")) {
            const std::string at = member(path, "type");
            if (string(n, at, &out->type) && out->type != "peripheral" && out->type != "broadcast")
                fail(at, "must be \"peripheral\" or \"broadcast\"", json_quote(out->type));
        }
        if (JsonNode* n = json_object_get_member(obj, "local_name")) {
            std::string name;
            const std::string at = member(path, "local_name");
            if (string(n, at, &name)) {
                if (name.size() > GATT_LOCAL_NAME_MAX)
                    fail(at, "longer than the " + std::to_string(GATT_LOCAL_NAME_MAX) +
                                 " bytes an advertising packet has for a name", json_quote(name));
                else
                    out->local_name = name;
            }
        }
        if (JsonNode* n = json_object_get_member(obj, "service_uuids")) {
            const std::string at = member(path, "service_uuids");
            JsonArray* list = array(n, at);
            for (guint i = 0; list && i < json_array_get_length(list); ++i) {
                std::string uuid;
                if (this->uuid(json_array_get_element(list, i), element(at, i), &uuid))
                    out->service_uuids.push_back(uuid);
            }
        }
        if (JsonNode* n = json_object_get_member(obj, "manufacturer_data")) {
            const std::string at = member(path, "manufacturer_data");
            for_each_entry(n, at, [&](const char* key, JsonNode* entry, const std::string& where) {
                uint16_t id = 0;
                if (!gatt_company_id_parse(key, &id)) {
                    fail(where, "not a company identifier (0 to 0xffff)", json_quote(key));
                    return;
                }
                gatt_bytes bytes;
                if (value(entry, where, &bytes)) out->manufacturer_data[id] = bytes;
            });
        }
        if (JsonNode* n = json_object_get_member(obj, "service_data")) {
            const std::string at = member(path, "service_data");
            for_each_entry(n, at, [&](const char* key, JsonNode* entry, const std::string& where) {
                const std::string uuid = bt_uuid_normalize(key);
                if (uuid.empty()) {
                    fail(where, "not a 16-, 32- or 128-bit UUID", json_quote(key));
                    return;
                }
                gatt_bytes bytes;
                if (value(entry, where, &bytes)) out->service_data[uuid] = bytes;
            });
        }
        if (JsonNode* n = json_object_get_member(obj, "appearance")) {
            const std::string at = member(path, "appearance");
            if (JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_INT64 &&
                json_node_get_int(n) >= 0 && json_node_get_int(n) <= 0xffff)
                out->appearance = static_cast<uint16_t>(json_node_get_int(n));
            else
                fail(at, "must be a whole number from 0 to 65535", n);
        }
        if (JsonNode* n = json_object_get_member(obj, "include_tx_power"))
            boolean(n, member(path, "include_tx_power"), &out->include_tx_power);
        if (JsonNode* n = json_object_get_member(obj, "discoverable")) {
            bool on = false;
            if (boolean(n, member(path, "discoverable"), &on)) out->discoverable = on;
        }
    }

    // Entry point of the walk. Both members are optional, so an empty object is a valid file with
    // no services.
    void root(JsonNode* node, gatt_file_tree* out) {
        JsonObject* obj = object(node, "", {"services", "advertisement"});
        if (!obj) return;
        JsonNode* list_node = json_object_get_member(obj, "services");
        JsonArray* list = list_node ? array(list_node, "services") : nullptr;
        std::map<std::string, std::string> seen;
        for (guint i = 0; list && i < json_array_get_length(list); ++i) {
            const std::string where = element("services", i);
            out->services.emplace_back();
            service(json_array_get_element(list, i), where, &out->services.back());
            // SERVICE/CHARACTERISTIC addressing needs each service UUID once.
            unique(seen, out->services.back().uuid, where, "service", "file");
        }
        if (JsonNode* ad = json_object_get_member(obj, "advertisement")) {
            // The optional has to hold a value before advertisement() can fill it. An empty object
            // still counts as an advertisement, unlike leaving the member out.
            out->advertisement.emplace();
            advertisement(ad, "advertisement", &*out->advertisement);
        }
    }

private:
    void required_uuid(JsonObject* obj, const std::string& path, std::string* out) {
        JsonNode* node = json_object_get_member(obj, "uuid");
        if (!node)
            fail(member(path, "uuid"), "missing");
        else
            uuid(node, member(path, "uuid"), out);
    }

    // Refuses a UUID met before among its siblings (an empty one was refused already).
    void unique(std::map<std::string, std::string>& seen, const std::string& uuid,
                const std::string& where, const char* what, const char* within) {
        if (uuid.empty()) return;
        auto [it, added] = seen.emplace(uuid, where);
        if (!added)
            fail(where + ".uuid", std::string(what) + " given twice in one " + within + " (first at " +
                                      it->second + ")",
                 json_quote(uuid));
    }

    template <typename Entry>
    void for_each_entry(JsonNode* node, const std::string& path, Entry entry) {
        if (!JSON_NODE_HOLDS_OBJECT(node)) {
            fail(path, std::string("must be an object, not ") + json_node_kind(node), node);
            return;
        }
        JsonObject* obj = json_node_get_object(node);
        g_autoptr(GList) names = json_object_get_members(obj);
        for (GList* l = names; l; l = l->next) {
            const auto* key = static_cast<const char*>(l->data);
            entry(key, json_object_get_member(obj, key), json_path_entry(path, key));
        }
    }
};

// Prints the length and then the bytes in hex: "2 bytes 0x0aff", "1 byte 0x05", or just "0 bytes".
void print_bytes(const gatt_bytes& bytes, FILE* out) {
    fprintf(out, "%zu byte%s", bytes.size(), bytes.size() == 1 ? "" : "s");
    if (!bytes.empty()) fputs(" 0x", out);
    for (uint8_t b : bytes) fprintf(out, "%02x", b);
}

void print_flags(const std::vector<std::string>& flags, FILE* out) {
    fputs("[", out);
    for (size_t i = 0; i < flags.size(); ++i) fprintf(out, "%s%s", i ? ", " : "", flags[i].c_str());
    fputs("]", out);
}

bool finish(checker& check, JsonNode* root, gatt_file_tree* tree,
            std::vector<gatt_file_error>* errors) {
    gatt_file_tree parsed;
    if (root) check.root(root, &parsed);
    *errors = std::move(check.faults);
    if (!errors->empty()) return false;
    *tree = std::move(parsed);
    return true;
}

// Read by every thread; a reload of the board file replaces it while the daemon runs.
std::atomic<const gatt_file_tree*> active_tree{nullptr};
// Every tree ever made active, owned here for the life of the process: a reader on another
// thread may still hold a replaced one, and records borrowed from it until they were freed.
// Reloads are few, so keeping them costs little.
std::mutex trees_mutex;
std::vector<std::unique_ptr<const gatt_file_tree>> trees;

}  // namespace

// Accepts decimal or 0x-prefixed hex: "4660" and "0x1234" give the same number. *id is written
// only on success.
bool gatt_company_id_parse(const char* text, uint16_t* id) {
    guint64 number = 0;
    const bool hex = g_str_has_prefix(text, "0x") || g_str_has_prefix(text, "0X");
    // The prefix is cut off because GLib refuses it even in base 16. The call also rejects signs,
    // spaces, trailing characters and empty text, and it applies the limit itself: 65535 passes,
    // 65536 does not.
    if (!g_ascii_string_to_unsigned(hex ? text + 2 : text, hex ? 16 : 10, 0, 0xffff, &number,
                                    nullptr))
        return false;
    *id = static_cast<uint16_t>(number);
    return true;
}

bool gatt_value_parse(const std::string& text, gatt_bytes* bytes, std::string* reason) {
    gatt_bytes parsed;
    const bt_value_spelling spelling = bt_value_split(text);
    if (spelling.hex) {
        if (!bt_hex_decode(spelling.body, &parsed, reason)) return false;
    } else {
        parsed.assign(spelling.body.begin(), spelling.body.end());
    }
    if (parsed.size() > GATT_FILE_VALUE_MAX) {
        *reason = "value of " + std::to_string(parsed.size()) + " bytes, longer than " +
                  std::to_string(GATT_FILE_VALUE_MAX);
        return false;
    }
    *bytes = std::move(parsed);
    return true;
}

bool gatt_file_parse(const std::string& text, gatt_file_tree* tree,
                     std::vector<gatt_file_error>* errors) {
    json_document document;
    if (!json_read(text, &document, errors)) return false;
    return gatt_file_check(document.root(), tree, errors);
}

bool gatt_file_check(JsonNode* root, gatt_file_tree* tree, std::vector<gatt_file_error>* errors) {
    checker check;
    return finish(check, root, tree, errors);
}

bool gatt_file_load(const char* file_path, gatt_file_tree* tree,
                    std::vector<gatt_file_error>* errors) {
    json_document document;
    if (!json_read_file(file_path, &document, errors)) return false;
    return gatt_file_check(document.root(), tree, errors);
}

namespace {

// " ask read+write (5000 ms, else unlikely-error)" for an attribute that asks; nothing otherwise.
void print_ask(const gatt_file_ask& ask, FILE* out) {
    if (!ask.read && !ask.write) return;
    fprintf(out, " ask %s (%d ms, else %s)",
            ask.read && ask.write ? "read+write" : ask.read ? "read" : "write", ask.timeout_ms,
            ask.fallback.c_str());
}

}  // namespace

void gatt_file_print(const gatt_file_tree& tree, FILE* out) {
    for (const gatt_file_service& service : tree.services) {
        fprintf(out, "service %s%s\n", service.uuid.c_str(), service.primary ? " (primary)" : "");
        for (const gatt_file_characteristic& c : service.characteristics) {
            fprintf(out, "  characteristic %s ", c.uuid.c_str());
            print_flags(c.flags, out);
            fputs(" ", out);
            print_bytes(c.value, out);
            print_ask(c.ask, out);
            if (c.persist) fputs(" persist", out);
            fputs("\n", out);
            for (const gatt_file_descriptor& d : c.descriptors) {
                fprintf(out, "    descriptor %s ", d.uuid.c_str());
                print_flags(d.flags, out);
                fputs(" ", out);
                print_bytes(d.value, out);
                print_ask(d.ask, out);
                fputs("\n", out);
            }
        }
    }
    if (!tree.advertisement) {
        fputs("advertisement: the built-in one (type peripheral, the adapter's alias)\n", out);
        return;
    }
    const gatt_file_advertisement& ad = *tree.advertisement;
    fprintf(out, "advertisement %s\n", ad.type.c_str());
    if (ad.local_name) fprintf(out, "  local_name %s\n", json_quote(*ad.local_name).c_str());
    for (const std::string& uuid : ad.service_uuids) fprintf(out, "  service_uuid %s\n", uuid.c_str());
    for (const auto& [id, bytes] : ad.manufacturer_data) {
        fprintf(out, "  manufacturer_data 0x%04x ", id);
        print_bytes(bytes, out);
        fputs("\n", out);
    }
    for (const auto& [uuid, bytes] : ad.service_data) {
        fprintf(out, "  service_data %s ", uuid.c_str());
        print_bytes(bytes, out);
        fputs("\n", out);
    }
    if (ad.appearance) fprintf(out, "  appearance %u\n", *ad.appearance);
    if (ad.include_tx_power) fputs("  includes tx-power\n", out);
    if (ad.discoverable) fprintf(out, "  discoverable %s\n", *ad.discoverable ? "true" : "false");
}

const gatt_file_tree* gatt_file_active() { return active_tree.load(); }

void gatt_file_set_active(gatt_file_tree tree) {
    std::lock_guard lock(trees_mutex);
    trees.push_back(std::make_unique<const gatt_file_tree>(std::move(tree)));
    active_tree.store(trees.back().get());
}
