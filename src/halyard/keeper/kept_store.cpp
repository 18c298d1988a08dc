/*
 * Holds the kept devices in insertion order and stores them on disk in two forms: a snapshot of
 * the whole set as one JSON document, and a journal with one JSON change per line. Both forms
 * write a device with build_entry and read it back with entry_from_json, so the two must agree on
 * the members. Journal loading applies its changes on top of what the given set already holds, so
 * the snapshot's entries have to be in that set first. Loaders hand over nothing from a refused
 * file, and failures come back as false with a text in `error`.
 */
#include "keeper/kept_store.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include "common/json_reader.h"
#include "common/state_file.h"

namespace {

// Saved in each snapshot and compared for equality on load, so raising it makes existing files be
// refused unless the loader learns to accept the old number as well.
constexpr gint64 FORMAT_VERSION = 1;

// Returns false so that a caller can set the text and fail in one statement. `error` must not be
// null. `why` may be built from the old *error, because that string is complete before the
// assignment.
bool refuse(std::string* error, const std::string& why) {
    *error = why;
    return false;
}

// Fills a fresh entry: UUIDs are appended to entry->notify, so one used before would keep its old
// ones. On failure the entry may be half filled and must be dropped. `index` counts from 0 and
// serves only the error text.
bool entry_from_json(JsonNode* node, guint index, keep_request* entry, std::string* error) {
    const std::string where = "device " + std::to_string(index);
    if (!JSON_NODE_HOLDS_OBJECT(node)) return refuse(error, where + ": not an object");
    JsonObject* object = json_node_get_object(node);
    GList* members = json_object_get_members(object);
    bool known = true;
    std::string unknown;
    // An unknown member refuses the whole entry, so a misspelt "notfy" is reported instead of
    // silently losing the notifications. With several unknown names the last one listed is
    // reported.
    for (GList* member = members; member; member = member->next) {
        const std::string name = static_cast<const char*>(member->data);
        if (name != "address" && name != "notify" && name != "scan") {
            known = false;
            unknown = name;
        }
    }
    // Frees only the list; the names in it belong to the object.
    g_list_free(members);
    if (!known) return refuse(error, where + ": unknown member " + unknown.substr(0, 40));
    JsonNode* address = json_object_get_member(object, "address");
    if (!address || json_node_get_value_type(address) != G_TYPE_STRING ||
        !keep_parse_address(json_node_get_string(address), &entry->address))
        return refuse(error, where + ": no valid address");
    JsonNode* scan = json_object_get_member(object, "scan");
    if (scan && json_node_get_value_type(scan) != G_TYPE_BOOLEAN)
        return refuse(error, where + ": scan is not true or false");
    // A missing "scan" reads as false, just as a missing "notify" leaves the list empty; only
    // "address" is required.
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

// The file's text through the state-file checks; false with `error` when it is refused. A
// missing file is an empty text.
bool read_checked(const std::string& file, std::string* text, std::string* error) {
    std::string why;
    switch (state_file_read(file, KEEP_FILE_MAX, text, &why)) {
    case state_file_status::absent: text->clear(); return true;
    case state_file_status::refused: return refuse(error, why);
    case state_file_status::read: break;
    }
    return true;
}

// One JSON document through the project's strict reader (it bounds the nesting before json-glib
// recurses); false with the first fault.
bool parse(const std::string& text, json_document* document, std::string* error) {
    std::vector<json_fault> faults;
    if (json_read(text, document, &faults, KEEP_JSON_DEPTH_MAX)) return true;
    return refuse(error, faults.empty() ? "not JSON" : json_fault_text(faults.front()));
}

// Writes all three members even when notify is empty or scan is false. A member added here must
// also be added to the names entry_from_json accepts, or the next load refuses the file.
void build_entry(JsonBuilder* builder, const keep_request& entry) {
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "address");
    json_builder_add_string_value(builder, entry.address.c_str());
    json_builder_set_member_name(builder, "notify");
    json_builder_begin_array(builder);
    for (const std::string& uuid : entry.notify) json_builder_add_string_value(builder, uuid.c_str());
    json_builder_end_array(builder);
    json_builder_set_member_name(builder, "scan");
    json_builder_add_boolean_value(builder, entry.scan);
    json_builder_end_object(builder);
}

// Serialises what the builder holds, which must be a finished object. With `pretty` false the
// result has no line breaks, which the journal relies on.
std::string generate(JsonBuilder* builder, bool pretty) {
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_root(generator, root);
    json_generator_set_pretty(generator, pretty);
    gsize length = 0;
    g_autofree gchar* text = json_generator_to_data(generator, &length);
    return std::string(text, length);
}

// Writes all of `text` at the descriptor; 0 or the errno of the failure.
int write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A signal that interrupts the write before any byte went out is no failure; the same
        // range is tried again.
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno and would loop forever, so it is reported as EIO.
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Makes a created, renamed or removed name in the file's directory durable; syncing the file
// itself does not cover its name. Best effort: callers get no result, as the change has already
// taken place by then.
void sync_directory(const std::string& file) {
    g_autofree gchar* directory = g_path_get_dirname(file.c_str());
    const int directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd >= 0) {
        fsync(directory_fd);
        close(directory_fd);
    }
}

}  // namespace

// index_ holds iterators into this set's own order_. Copying the members one by one would leave
// them pointing into the other set, so the entries are put again and indexed afresh.
kept_set& kept_set::operator=(const kept_set& other) {
    if (this == &other) return *this;
    order_.clear();
    index_.clear();
    for (const keep_request& entry : other.order_) put(entry);
    return *this;
}

// A known address keeps its place and only its options change: with A, B kept, putting A again
// leaves A, B. After an erase, A would come back at the end.
void kept_set::put(const keep_request& request) {
    auto found = index_.find(request.address);
    if (found != index_.end()) {
        *found->second = request;
        return;
    }
    order_.push_back(request);
    index_.emplace(request.address, std::prev(order_.end()));
}

bool kept_set::erase(const std::string& address) {
    auto found = index_.find(address);
    if (found == index_.end()) return false;
    // The list entry goes first, because its iterator is stored in the index entry that the next
    // line destroys.
    order_.erase(found->second);
    index_.erase(found);
    return true;
}

// The pointer leads into the set itself, not to a copy, so it must not be used after that entry is
// erased or the set is assigned to. Null when the address is not kept.
const keep_request* kept_set::find(const std::string& address) const {
    auto found = index_.find(address);
    return found == index_.end() ? nullptr : &*found->second;
}

// Forgetting an address that is not kept does nothing and keeping a known one replaces it. So
// replaying a journal over a snapshot that already contains its changes still ends with the same
// devices and options.
void kept_set::apply(const kept_change& change) {
    if (change.forget)
        erase(change.request.address);
    else
        put(change.request);
}

std::vector<std::string> kept_set::addresses() const {
    std::vector<std::string> out;
    out.reserve(order_.size());
    for (const keep_request& entry : order_) out.push_back(entry.address);
    return out;
}

// Entries gather in a local list and move to *kept only once the whole file has passed, so a
// refused file leaves *kept empty, not partly filled. A missing file is success with no devices.
bool kept_store_load(const std::string& file, std::vector<keep_request>* kept, std::string* error) {
    kept->clear();
    std::string text;
    if (!read_checked(file, &text, error)) return false;
    // read_checked gives an empty text for a missing file too. Only the missing one counts as an
    // empty set here; a file that exists but is empty goes on to the parser.
    if (text.empty() && !g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) return true;
    json_document document;
    if (!parse(text, &document, error)) return false;
    JsonNode* root = document.root();
    if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return refuse(error, "not a JSON object");
    JsonObject* object = json_node_get_object(root);
    JsonNode* version = json_object_get_member(object, "version");
    if (!version || json_node_get_value_type(version) != G_TYPE_INT64 ||
        json_node_get_int(version) != FORMAT_VERSION)
        return refuse(error, "not version " + std::to_string(FORMAT_VERSION));
    JsonNode* devices = json_object_get_member(object, "devices");
    if (!devices || !JSON_NODE_HOLDS_ARRAY(devices)) return refuse(error, "no devices list");
    JsonArray* list = json_node_get_array(devices);
    std::vector<keep_request> read;
    kept_set seen;
    for (guint i = 0; i < json_array_get_length(list); ++i) {
        keep_request entry;
        if (!entry_from_json(json_array_get_element(list, i), i, &entry, error)) return false;
        // Compares the address as keep_parse_address stored it, not the text in the file. A
        // repeated address refuses the file rather than letting the later entry win.
        if (seen.find(entry.address))
            return refuse(error, "device " + std::to_string(i) + ": " + entry.address + " twice");
        // Only the address matters for finding duplicates, so the options stay out. It is copied
        // before the next line moves the entry away.
        seen.put(keep_request{entry.address, {}, false});
        read.push_back(std::move(entry));
    }
    *kept = std::move(read);
    return true;
}

// Replaces the whole snapshot. Until the rename succeeds the old file is untouched, so each
// failure reported here leaves the previous set on disk.
bool kept_store_save(const std::string& file, const std::vector<keep_request>& kept, std::string* error) {
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "version");
    json_builder_add_int_value(builder, FORMAT_VERSION);
    json_builder_set_member_name(builder, "devices");
    json_builder_begin_array(builder);
    for (const keep_request& entry : kept) build_entry(builder, entry);
    json_builder_end_array(builder);
    json_builder_end_object(builder);
    const std::string text = generate(builder, true);
    // A file that the next start would refuse is never written.
    if (text.size() > KEEP_FILE_MAX)
        return refuse(error, "the kept set would be larger than " + std::to_string(KEEP_FILE_MAX) + " bytes");

    g_autofree gchar* directory = g_path_get_dirname(file.c_str());
    if (g_mkdir_with_parents(directory, 0755) < 0)
        return refuse(error, std::string("cannot create ") + directory + ": " + g_strerror(errno));
    // A temporary file in the same directory, written and synced, renamed over the old one,
    // and the directory synced so that the rename itself survives a power cut.
    std::string temporary = file + ".XXXXXX";
    // Replaces the XXXXXX inside `temporary` with the name really used, which the rename and the
    // unlink below depend on.
    const int fd = g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return refuse(error, "cannot create " + temporary + ": " + g_strerror(errno));
    int failure = write_all(fd, text);  // errno of the first step that failed
    if (failure == 0 && fsync(fd) < 0) failure = errno;
    // The descriptor is closed whatever happened before, but a close error counts only if nothing
    // failed earlier, so the message names the first cause.
    if (close(fd) < 0 && failure == 0) failure = errno;
    if (failure == 0 && rename(temporary.c_str(), file.c_str()) < 0) failure = errno;
    if (failure != 0) {
        g_unlink(temporary.c_str());
        return refuse(error, "cannot write " + file + ": " + g_strerror(failure));
    }
    sync_directory(file);
    return true;
}

bool kept_journal_load(const std::string& file, kept_set* kept, std::size_t* changes, std::string* error) {
    *changes = 0;
    std::string text;
    if (!read_checked(file, &text, error)) return false;
    // The last line is complete only with its end; without it a crash cut the append short.
    const size_t complete = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    std::vector<kept_change> read;
    size_t line_number = 0;
    for (size_t at = 0; at < complete; ++line_number) {
        // Always finds a line end, because `complete` lies just past one and `at` is below it.
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::string where = "line " + std::to_string(line_number + 1);
        json_document document;
        if (!parse(line, &document, error)) return refuse(error, where + ": " + *error);
        JsonNode* root = document.root();
        // Exactly one member is allowed, so a line holding both "keep" and "forget" is refused
        // instead of one of them being picked.
        if (!root || !JSON_NODE_HOLDS_OBJECT(root) || json_object_get_size(json_node_get_object(root)) != 1)
            return refuse(error, where + ": not one change");
        JsonObject* object = json_node_get_object(root);
        kept_change change;
        if (JsonNode* kept_node = json_object_get_member(object, "keep")) {
            if (!entry_from_json(kept_node, static_cast<guint>(line_number), &change.request, error))
                return refuse(error, where + ": " + *error);
        } else if (JsonNode* forget = json_object_get_member(object, "forget")) {
            change.forget = true;
            if (json_node_get_value_type(forget) != G_TYPE_STRING ||
                !keep_parse_address(json_node_get_string(forget), &change.request.address))
                return refuse(error, where + ": forget names no valid address");
        } else {
            return refuse(error, where + ": neither keep nor forget");
        }
        read.push_back(std::move(change));
    }
    for (const kept_change& change : read) kept->apply(change);
    *changes = read.size();
    return true;
}

// Adds one change as a single line and syncs it before reporting success, without rewriting the
// lines already there.
bool kept_journal_append(const std::string& file, const kept_change& change, std::string* error) {
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    if (change.forget) {
        json_builder_set_member_name(builder, "forget");
        json_builder_add_string_value(builder, change.request.address.c_str());
    } else {
        json_builder_set_member_name(builder, "keep");
        build_entry(builder, change.request);
    }
    json_builder_end_object(builder);
    // The loader splits at line ends, so the compact form is needed here; the closing line end is
    // what marks the change as complete.
    const std::string line = generate(builder, false) + "\n";

    g_autofree gchar* directory = g_path_get_dirname(file.c_str());
    if (g_mkdir_with_parents(directory, 0755) < 0)
        return refuse(error, std::string("cannot create ") + directory + ": " + g_strerror(errno));
    // Has to be asked before the open, which creates the file.
    const bool existed = g_file_test(file.c_str(), G_FILE_TEST_EXISTS);
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_NONBLOCK keeps it from
    // hanging on a FIFO that nobody reads.
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return refuse(error, "cannot open " + file + ": " + g_strerror(errno));
    struct stat info;
    int failure = fstat(fd, &info) < 0 ? errno : 0;
    // Something other than a regular file is not written to, and EINVAL also keeps the truncation
    // below away from it.
    if (failure == 0 && !S_ISREG(info.st_mode)) failure = EINVAL;
    // The length to return to when the append fails: with 200 bytes present and 30 of an 80-byte
    // line written, the file is cut back to 200.
    const off_t before = failure == 0 ? info.st_size : 0;
    // Uses the same limit that read_checked passes when reading, so the journal does not grow past
    // what the next load accepts.
    if (failure == 0 && static_cast<size_t>(before) + line.size() > KEEP_FILE_MAX) failure = EFBIG;
    if (failure == 0) failure = write_all(fd, line);
    if (failure == 0 && fdatasync(fd) < 0) failure = errno;
    if (failure != 0 && failure != EINVAL) {
        // No part of the change stays: a later line must not be glued to a torn one.
        if (ftruncate(fd, before) == 0) fdatasync(fd);
    }
    if (close(fd) < 0 && failure == 0) failure = errno;
    if (failure != 0) return refuse(error, "cannot write " + file + ": " + g_strerror(failure));
    // Only a new file adds a name to the directory; appending to an existing one leaves the
    // directory unchanged.
    if (!existed) sync_directory(file);
    return true;
}

// A journal that is already gone counts as removed, so the call can be repeated. The directory is
// synced so that the old changes do not reappear after a power cut.
bool kept_journal_remove(const std::string& file, std::string* error) {
    if (g_unlink(file.c_str()) < 0 && errno != ENOENT)
        return refuse(error, "cannot remove " + file + ": " + g_strerror(errno));
    sync_directory(file);
    return true;
}
