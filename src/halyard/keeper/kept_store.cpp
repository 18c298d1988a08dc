/*
 * Turns the kept set into a versioned JSON document and back, and decides whether a file on disk
 * counts as a valid set. Loading checks the document from the outside in, root, version, device
 * list, then each entry, and hands the result over only once the whole list has passed. Saving
 * builds the text in memory first, then takes it through a temporary file, a sync and a rename, so
 * the old file stays in place until the new one is complete. Both directions report failure as
 * false plus a message, and `error` must not be null.
 */
#include "keeper/kept_store.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

namespace {

// Written by the save and required by the load, so raising it makes files saved with the old
// number be refused.
constexpr gint64 FORMAT_VERSION = 1;

// Returns false so that a check can set its message and fail in one return statement.
bool refuse(std::string* error, const std::string& why) {
    *error = why;
    return false;
}

// `entry` must arrive fresh: UUIDs are appended to its notify list, and a refusal can leave it
// half filled.
bool entry_from_json(JsonNode* node, guint index, keep_request* entry, std::string* error) {
    const std::string where = "device " + std::to_string(index);
    if (!JSON_NODE_HOLDS_OBJECT(node)) return refuse(error, where + ": not an object");
    JsonObject* object = json_node_get_object(node);
    GList* members = json_object_get_members(object);
    bool known = true;
    std::string unknown;
    // The loop runs to the end of the list, so with several unknown members the message names the
    // last one met.
    for (GList* member = members; member; member = member->next) {
        const std::string name = static_cast<const char*>(member->data);
        if (name != "address" && name != "notify" && name != "scan") {
            known = false;
            unknown = name;
        }
    }
    g_list_free(members);
    // Tested only after the list is freed, so the early return does not leak it. The name is cut
    // to 40 bytes to keep the message short.
    if (!known) return refuse(error, where + ": unknown member " + unknown.substr(0, 40));
    JsonNode* address = json_object_get_member(object, "address");
    if (!address || json_node_get_value_type(address) != G_TYPE_STRING ||
        !keep_parse_address(json_node_get_string(address), &entry->address))
        return refuse(error, where + ": no valid address");
    JsonNode* scan = json_object_get_member(object, "scan");
    if (scan && json_node_get_value_type(scan) != G_TYPE_BOOLEAN)
        return refuse(error, where + ": scan is not true or false");
    // A missing scan member means false.
    entry->scan = scan && json_node_get_boolean(scan);
    JsonNode* notify = json_object_get_member(object, "notify");
    if (!notify) return true;
    if (!JSON_NODE_HOLDS_ARRAY(notify)) return refuse(error, where + ": notify is not a list");
    JsonArray* uuids = json_node_get_array(notify);
    for (guint i = 0; i < json_array_get_length(uuids); ++i) {
        JsonNode* uuid = json_array_get_element(uuids, i);
        std::string normal;
        if (json_node_get_value_type(uuid) != G_TYPE_STRING || !keep_parse_uuid(json_node_get_string(uuid), &normal))
            return refuse(error, where + ": notify holds something that is not a UUID");
        entry->notify.push_back(normal);
    }
    return true;
}

}  // namespace

bool kept_store_load(const std::string& file, std::vector<keep_request>* kept, std::string* error) {
    // Cleared before anything can fail, so a refused file leaves the caller with an empty set.
    kept->clear();
    if (!g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) return true;
    g_autoptr(JsonParser) parser = json_parser_new();
    g_autoptr(GError) failure = nullptr;
    if (!json_parser_load_from_file(parser, file.c_str(), &failure))
        return refuse(error, failure->message);
    JsonNode* root = json_parser_get_root(parser);
    if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return refuse(error, "not a JSON object");
    JsonObject* object = json_node_get_object(root);
    JsonNode* version = json_object_get_member(object, "version");
    // The number must be a JSON integer: 1 passes, while "1" and 1.0 are refused.
    if (!version || json_node_get_value_type(version) != G_TYPE_INT64 ||
        json_node_get_int(version) != FORMAT_VERSION)
        return refuse(error, "not version " + std::to_string(FORMAT_VERSION));
    JsonNode* devices = json_object_get_member(object, "devices");
    if (!devices || !JSON_NODE_HOLDS_ARRAY(devices)) return refuse(error, "no devices list");
    JsonArray* list = json_node_get_array(devices);
    // Entries gather here and move to `kept` only after the last one passes.
    std::vector<keep_request> read;
    for (guint i = 0; i < json_array_get_length(list); ++i) {
        keep_request entry;
        if (!entry_from_json(json_array_get_element(list, i), i, &entry, error)) return false;
        // Compares the addresses as keep_parse_address stored them. Positions count from 0, so a
        // repeat in the second entry is reported as "device 1".
        for (const keep_request& earlier : read)
            if (earlier.address == entry.address)
                return refuse(error, "device " + std::to_string(i) + ": " + entry.address + " twice");
        read.push_back(std::move(entry));
    }
    *kept = std::move(read);
    return true;
}

bool kept_store_save(const std::string& file, const std::vector<keep_request>& kept, std::string* error) {
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "version");
    json_builder_add_int_value(builder, FORMAT_VERSION);
    json_builder_set_member_name(builder, "devices");
    json_builder_begin_array(builder);
    for (const keep_request& entry : kept) {
        json_builder_begin_object(builder);
        json_builder_set_member_name(builder, "address");
        json_builder_add_string_value(builder, entry.address.c_str());
        json_builder_set_member_name(builder, "notify");
        json_builder_begin_array(builder);
        // An empty list is still written as [], although the load also accepts an entry without
        // the member.
        for (const std::string& uuid : entry.notify) json_builder_add_string_value(builder, uuid.c_str());
        json_builder_end_array(builder);
        json_builder_set_member_name(builder, "scan");
        json_builder_add_boolean_value(builder, entry.scan);
        json_builder_end_object(builder);
    }
    json_builder_end_array(builder);
    json_builder_end_object(builder);
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_root(generator, root);
    json_generator_set_pretty(generator, TRUE);
    gsize length = 0;
    g_autofree gchar* text = json_generator_to_data(generator, &length);

    g_autofree gchar* directory = g_path_get_dirname(file.c_str());
    if (g_mkdir_with_parents(directory, 0755) < 0)
        return refuse(error, std::string("cannot create ") + directory + ": " + g_strerror(errno));
    // A temporary file in the same directory, written and synced, renamed over the old one,
    // and the directory synced so that the rename itself survives a power cut.
    std::string temporary = file + ".XXXXXX";
    // Replaces the XXXXXX in `temporary` with the name it created, which the rename and the unlink
    // below then use.
    const int fd = g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return refuse(error, "cannot create " + temporary + ": " + g_strerror(errno));
    int failure = 0;  // errno of the first step that failed
    // A write may take only part of the text: with 300 bytes and a first write of 200, the next
    // pass sends 100 from offset 200. An interrupted write is retried, and a write of 0 bytes
    // counts as EIO, so the loop cannot spin.
    for (gsize done = 0; failure == 0 && done < length;) {
        const ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            failure = n < 0 ? errno : EIO;
        else
            done += static_cast<gsize>(n);
    }
    // Must come before the rename, or a power cut could leave the new name on content that never
    // reached the disk.
    if (failure == 0 && fsync(fd) < 0) failure = errno;
    // Closes the descriptor after a failed step too, but keeps the earlier errno.
    if (close(fd) < 0 && failure == 0) failure = errno;
    if (failure == 0 && rename(temporary.c_str(), file.c_str()) < 0) failure = errno;
    if (failure != 0) {
        // The message uses the saved `failure`, since this call may change errno.
        g_unlink(temporary.c_str());
        return refuse(error, "cannot write " + file + ": " + g_strerror(failure));
    }
    const int directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new set is already in place under its final name, so a failure here does not turn the
    // result into false, which callers take as "unchanged".
    if (directory_fd >= 0) {
        fsync(directory_fd);
        close(directory_fd);
    }
    return true;
}
