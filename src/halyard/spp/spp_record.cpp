// Serial Port Profile: the SDP record the server publishes, the state file that names the
// records of this daemon (so a later run removes its own stale ones and nobody else's), and the
// record's registration again with a returning BlueZ.
#include "spp/spp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "common/state_file.h"
#include "spp/spp_link.h"

using namespace spp_link;

namespace {

// Builds the Serial Port record, registers it over an SDP session, and keeps its handle both in
// the globals and in a text state file. Registration first removes records the file names, but
// only where their attributes match a freshly built record, and then adds a new one. Registering
// again does nothing while no server runs or the old record is still held; deletion takes the
// handle out of the globals and the file. spp_lock covers only the access to the globals, never an
// SDP call or file work, so values are copied out first.
constexpr const char* SPP_DOC_URL = "https://www.bluez.org/";
constexpr const char* DEFAULT_RUNTIME_DIR = "/run/halyard";
constexpr const char* STATE_FILE_NAME = "spp-record";

// Looks only at the first service class, and only in its 16-bit form; a record that lists Serial
// Port second does not count.
bool is_serial_port_record(const sdp_record_t* record) {
    sdp_list_t* classes = nullptr;
    if (sdp_get_service_classes(record, &classes) < 0 || !classes) return false;
    const auto* first = static_cast<const uuid_t*>(classes->data);
    const bool serial_port = first && first->type == SDP_UUID16 && first->value.uuid16 == SERIAL_PORT_SVCLASS_ID;
    // The library allocated the UUIDs in this list, so they are freed along with the cells.
    sdp_list_free(classes, free);
    return serial_port;
}

// Every record of the public browse group, with all its attributes; null with errno set when the
// search fails. The caller frees the list with free_record.
sdp_list_t* search_local_records(sdp_session_t* session, int* rc) {
    uuid_t root;
    sdp_uuid16_create(&root, PUBLIC_BROWSE_GROUP);
    sdp_list_t* search = sdp_list_append(nullptr, &root);
    // A range packs the first attribute id into the high half and the last into the low half:
    // 0x0000 to 0xFFFF covers all of them.
    uint32_t range = 0x0000FFFF;
    sdp_list_t* attributes = sdp_list_append(nullptr, &range);
    sdp_list_t* records = nullptr;
    *rc = spp_platform.sdp_search(session, search, SDP_ATTR_REQ_RANGE, attributes, &records);
    sdp_list_free(search, nullptr);
    sdp_list_free(attributes, nullptr);
    return records;
}

// Sequences and strings may come back with a wider length field than they were built with.
int data_kind(uint8_t dtd) {
    switch (dtd) {
    case SDP_SEQ8: case SDP_SEQ16: case SDP_SEQ32: return SDP_SEQ8;
    case SDP_ALT8: case SDP_ALT16: case SDP_ALT32: return SDP_ALT8;
    case SDP_TEXT_STR8: case SDP_TEXT_STR16: case SDP_TEXT_STR32: return SDP_TEXT_STR8;
    case SDP_URL_STR8: case SDP_URL_STR16: case SDP_URL_STR32: return SDP_URL_STR8;
    default: return dtd;
    }
}

// The library keeps texts without a terminating zero; the unit size counts the length field.
size_t text_length(const sdp_data_t* data) {
    size_t field = 1;
    if (data->dtd == SDP_TEXT_STR16 || data->dtd == SDP_URL_STR16) field = 2;
    if (data->dtd == SDP_TEXT_STR32 || data->dtd == SDP_URL_STR32) field = 4;
    return data->val.str && static_cast<size_t>(data->unitSize) > field ? static_cast<size_t>(data->unitSize) - field : 0;
}

// Compares by value, going down into sequences. Kinds must agree before values are looked at, so a
// 16-bit UUID does not match a 128-bit one even if both name the same service. A missing element
// on either side is a mismatch.
bool same_data(const sdp_data_t* a, const sdp_data_t* b) {
    if (!a || !b || data_kind(a->dtd) != data_kind(b->dtd)) return false;
    switch (data_kind(a->dtd)) {
    case SDP_SEQ8:
    case SDP_ALT8: {
        const sdp_data_t* x = a->val.dataseq;
        const sdp_data_t* y = b->val.dataseq;
        for (; x && y; x = x->next, y = y->next)
            if (!same_data(x, y)) return false;
        // Both must run out together; otherwise one sequence is just the beginning of the other.
        return !x && !y;
    }
    case SDP_TEXT_STR8:
    case SDP_URL_STR8: {
        const size_t la = text_length(a);
        const size_t lb = text_length(b);
        return la == lb && (la == 0 || memcmp(a->val.str, b->val.str, la) == 0);
    }
    case SDP_UUID16: case SDP_UUID32: case SDP_UUID128:
        return sdp_uuid_cmp(&a->val.uuid, &b->val.uuid) == 0;
    // Signed and unsigned values share the union's storage, and equality depends only on the bits.
    case SDP_UINT8: case SDP_INT8: case SDP_BOOL: return a->val.uint8 == b->val.uint8;
    case SDP_UINT16: case SDP_INT16: return a->val.uint16 == b->val.uint16;
    case SDP_UINT32: case SDP_INT32: return a->val.uint32 == b->val.uint32;
    case SDP_UINT64: case SDP_INT64: return a->val.uint64 == b->val.uint64;
    case SDP_DATA_NIL: return true;
    default: return false;  // kinds this daemon never puts in its record
    }
}

// The handle can be skipped because spp_build_record sets only the record's handle field, while a
// record fetched from the server can also carry it as an attribute.
size_t attribute_count(const sdp_record_t* record, bool skip_handle) {
    size_t count = 0;
    for (const sdp_list_t* entry = record->attrlist; entry; entry = entry->next) {
        const auto* data = static_cast<const sdp_data_t*>(entry->data);
        if (skip_handle && data->attrId == SDP_ATTR_RECORD_HANDLE) continue;
        ++count;
    }
    return count;
}

}  // namespace

// The result belongs to the caller, who frees it with sdp_record_free. spp_record_is_ours compares
// against this very content, so a changed attribute makes records left by a run with the old
// content look foreign, and they are then left in the SDP server.
sdp_record_t* spp_build_record(uint32_t handle) {
    sdp_record_t* record = sdp_record_alloc();
    record->handle = handle;

    uuid_t root_uuid, serial_port_uuid, l2cap_uuid, rfcomm_uuid;
    sdp_uuid16_create(&root_uuid, PUBLIC_BROWSE_GROUP);
    sdp_list_t* browse_groups = sdp_list_append(nullptr, &root_uuid);
    sdp_set_uuidseq_attr(record, SDP_ATTR_BROWSE_GRP_LIST, browse_groups);

    sdp_uuid16_create(&serial_port_uuid, SERIAL_PORT_SVCLASS_ID);
    sdp_list_t* classes = sdp_list_append(nullptr, &serial_port_uuid);
    sdp_set_uuidseq_attr(record, SDP_ATTR_SVCLASS_ID_LIST, classes);

    sdp_profile_desc_t profile;
    sdp_uuid16_create(&profile.uuid, SERIAL_PORT_PROFILE_ID);
    profile.version = 0x0100;
    sdp_list_t* profiles = sdp_list_append(nullptr, &profile);
    sdp_set_profile_descs(record, profiles);

    // The access protocols are nested three deep: an outer list holds one protocol stack, the
    // stack holds one list per protocol, and each of those holds the UUID and then its parameters.
    // Here that is L2CAP alone, followed by RFCOMM with its channel.
    sdp_uuid16_create(&l2cap_uuid, L2CAP_UUID);
    sdp_list_t* l2cap = sdp_list_append(nullptr, &l2cap_uuid);
    sdp_list_t* protocols = sdp_list_append(nullptr, l2cap);
    sdp_uuid16_create(&rfcomm_uuid, RFCOMM_UUID);
    uint8_t channel_value = SPP_RFCOMM_CHANNEL;
    sdp_data_t* channel = sdp_data_alloc(SDP_UINT8, &channel_value);
    sdp_list_t* rfcomm = sdp_list_append(nullptr, &rfcomm_uuid);
    // Appending to a list that is not empty keeps its head, so the returned pointer is not needed.
    sdp_list_append(rfcomm, channel);
    sdp_list_append(protocols, rfcomm);
    sdp_list_t* access_protos = sdp_list_append(nullptr, protocols);
    sdp_set_access_protos(record, access_protos);

    sdp_add_lang_attr(record);
    sdp_set_info_attr(record, "Serial Port", "BlueZ", "COM Port");
    sdp_set_url_attr(record, SPP_DOC_URL, SPP_DOC_URL, SPP_DOC_URL);
    sdp_set_service_id(record, serial_port_uuid);

    uint32_t time_to_live = 0x0000FFFF;
    sdp_attr_add_new(record, SDP_ATTR_SVCINFO_TTL, SDP_UINT32, &time_to_live);
    uint8_t availability = 0xFF;
    sdp_attr_add_new(record, SDP_ATTR_SERVICE_AVAILABILITY, SDP_UINT8, &availability);
    uint32_t record_state = 0x00001234;
    sdp_attr_add_new(record, SDP_ATTR_RECORD_STATE, SDP_UINT32, &record_state);

    // The attribute setters copied what they needed.
    sdp_data_free(channel);
    // Only cells are freed: their data are variables on this stack, other lists freed here, or the
    // channel value freed just above.
    sdp_list_free(l2cap, nullptr);
    sdp_list_free(rfcomm, nullptr);
    sdp_list_free(protocols, nullptr);
    sdp_list_free(access_protos, nullptr);
    sdp_list_free(browse_groups, nullptr);
    sdp_list_free(classes, nullptr);
    sdp_list_free(profiles, nullptr);
    return record;
}

// Returns the result of the registration alone; a state file that cannot be written is reported
// but does not turn success into failure.
int sdp_add_spp(sdp_session_t* session, uint32_t handle) {
    sdp_record_t* record = spp_build_record(handle);
    bdaddr_t any = any_address();
    // With the persist flag the record outlives this session, which spp_register_record closes
    // right afterwards.
    const int rc = spp_platform.sdp_register(session, &any, record, SDP_RECORD_PERSIST);
    if (rc < 0) {
        g_print("Service sdp_record registration failed\n");
    } else {
        g_print("Serial Port service registered\n");
        {
            std::lock_guard guard(spp_lock);
            record_registered = true;
            registered_handle = record->handle;  // the handle the SDP server assigned
        }
        // The file is read again and extended, so handles that spp_remove_stale_records could not
        // remove stay listed beside the new one.
        std::vector<uint32_t> handles = spp_state_file_read();
        handles.push_back(record->handle);
        spp_state_file_write(handles);
    }
    sdp_record_free(record);
    return rc;
}

// The environment is looked up on each call; an unset or empty variable falls back to the default
// directory.
std::string spp_state_file_path() {
    const char* dir = getenv("HALYARD_RUNTIME_DIR");
    if (!dir || dir[0] == '\0') dir = DEFAULT_RUNTIME_DIR;
    return std::string(dir) + "/" + STATE_FILE_NAME;
}

namespace {

// More than the file ever holds (a line per record handle).
constexpr size_t STATE_FILE_MAX = 65536;

// The state file's text, or false. It is read under the command turn: a FIFO, a device or a
// link planted at the path must neither block the read nor name records to remove.
bool read_state_text(const std::string& path, std::string* text) {
    std::string why;
    switch (state_file_read(path, STATE_FILE_MAX, text, &why)) {
    case state_file_status::read: return true;
    case state_file_status::absent: return false;
    case state_file_status::refused: break;
    }
    g_print("spp: %s refused (%s); ignored\n", path.c_str(), why.c_str());
    return false;
}

}  // namespace

// Lines that do not parse are skipped one by one, and an unreadable file gives an empty list just
// like a missing one. Order and duplicates are kept.
std::vector<uint32_t> spp_state_file_read() {
    std::vector<uint32_t> handles;
    std::string text;
    if (!read_state_text(spp_state_file_path(), &text)) return handles;
    g_auto(GStrv) lines = g_strsplit(text.c_str(), "\n", -1);
    for (gchar** line = lines; *line; ++line) {
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it, so an older error would spoil the
        // test.
        errno = 0;
        // Base 16 accepts the 0x prefix that the writer puts in front: "0x00010005" gives 65541.
        // The newline at the end of the file leaves an empty last piece, where no digit is
        // consumed and the line is skipped.
        const unsigned long long value = strtoull(*line, &end, 16);
        // Handles below 0x10000 belong to the SDP server's own records.
        if (errno != 0 || end == *line || *end != '\0' || value < 0x10000 || value > 0xFFFFFFFFull) continue;
        handles.push_back(static_cast<uint32_t>(value));
    }
    return handles;
}

// Replaces the whole file, so callers read, change and write back the full list. An empty list
// removes the file, and one that is already gone counts as success.
bool spp_state_file_write(const std::vector<uint32_t>& handles) {
    const std::string path = spp_state_file_path();
    if (handles.empty()) {
        if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        g_print("spp: cannot remove %s: %s\n", path.c_str(), g_strerror(errno));
        return false;
    }
    std::string text;
    for (uint32_t handle : handles) {
        char line[16];
        // Ten characters, the newline and the zero take 12 of the 16 bytes.
        snprintf(line, sizeof line, "0x%08x\n", handle);
        text += line;
    }
    g_autofree gchar* dir = g_path_get_dirname(path.c_str());
    g_autoptr(GError) error = nullptr;
    // g_file_set_contents writes a temporary file and renames it: a reader never sees half a file.
    if (g_mkdir_with_parents(dir, 0755) != 0 ||
        !g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), &error)) {
        // The GError is set only by the file write; when making the directory failed it is still
        // null and errno holds the reason.
        g_print("spp: cannot keep the record handle in %s: %s\n", path.c_str(),
                error ? error->message : g_strerror(errno));
        return false;
    }
    return true;
}

// Equal attribute counts, plus a match for each attribute of a freshly built record, mean that
// nothing is missing, different or extra. The handle itself is left out, since the SDP server
// assigns it.
bool spp_record_is_ours(const sdp_record_t* record) {
    if (!record) return false;
    sdp_record_t* ours = spp_build_record(record->handle);
    bool same = attribute_count(record, true) == attribute_count(ours, true);
    for (const sdp_list_t* entry = ours->attrlist; same && entry; entry = entry->next) {
        const auto* data = static_cast<const sdp_data_t*>(entry->data);
        // An attribute the other record lacks comes back as null, which same_data reports as
        // different.
        same = same_data(data, sdp_data_get(record, data->attrId));
    }
    sdp_record_free(ours);
    return same;
}

// A handle leaves the file when its record is gone, is not ours or has been removed; it stays only
// when the removal fails. With three named handles, one gone, one removed and one refused, the
// file is rewritten with the last alone.
void spp_remove_stale_records(sdp_session_t* session) {
    const std::vector<uint32_t> named = spp_state_file_read();
    // Without named handles there is nothing to look for, and the search is saved.
    if (named.empty()) return;
    int rc = 0;
    sdp_list_t* records = search_local_records(session, &rc);
    if (rc < 0) {
        // Nothing is known about them: keep the handles for the next attempt.
        g_print("Service Search failed: %s\n", g_strerror(errno));
        sdp_list_free(records, free_record);
        return;
    }
    std::vector<uint32_t> kept;
    for (uint32_t handle : named) {
        const sdp_record_t* found = nullptr;
        for (sdp_list_t* entry = records; entry && !found; entry = entry->next)
            if (static_cast<const sdp_record_t*>(entry->data)->handle == handle)
                found = static_cast<const sdp_record_t*>(entry->data);
        if (!found) continue;  // gone with the SDP server that held it
        if (!spp_record_is_ours(found)) {
            g_print("record 0x%08x of %s is not this daemon's Serial Port record: left alone\n", handle,
                    spp_state_file_path().c_str());
            continue;
        }
        bdaddr_t any = any_address();
        if (spp_platform.sdp_unregister(session, &any, handle) == 0) {
            g_print("removed the Serial Port record 0x%08x of an earlier run\n", handle);
            std::lock_guard guard(spp_lock);
            // The globals change only if they name this very handle; another registered record
            // stays marked as registered.
            if (registered_handle == handle) record_registered = false;
        } else {
            g_print("Failed to unregister SPP service record: %s\n", g_strerror(errno));
            kept.push_back(handle);
        }
    }
    sdp_list_free(records, free_record);
    // kept is filled only from named, so equal sizes mean that the file already says the right
    // thing.
    if (kept.size() != named.size()) spp_state_file_write(kept);
}

// Stale records go first, over the same session, so the new record is not added beside an old one
// that could be removed. The result tells a missing session apart from a refused record.
int spp_register_record() {
    const bdaddr_t any = any_address();
    const bdaddr_t local = local_sdp_address();
    sdp_session_t* session = spp_platform.sdp_open(&any, &local, SDP_RETRY_IF_BUSY);
    if (!session) {
        g_print("sdp connect failed\n");
        return SPP_RECORD_NO_SESSION;
    }
    spp_remove_stale_records(session);
    const int rc = sdp_add_spp(session, SPP_NEW_RECORD_HANDLE);
    spp_platform.sdp_close(session);
    return rc < 0 ? SPP_RECORD_REFUSED : SPP_RECORD_REGISTERED;
}

namespace {

// The handle alone is not enough: a restarted SDP server may have given the same number to another
// program's record.
bool holds_own_record(const sdp_list_t* records, uint32_t handle) {
    for (const sdp_list_t* entry = records; entry; entry = entry->next) {
        const auto* record = static_cast<const sdp_record_t*>(entry->data);
        if (record->handle == handle && spp_record_is_ours(record)) return true;
    }
    return false;
}

}  // namespace

// The empty result stands for nothing to do: no server is running, or the record is still held.
// The globals and the file change only after a successful registration, so after a failure they
// still describe the old record for the next attempt.
reregistration spp_record_reregister() {
    bool had_record;
    uint32_t old_handle;
    {
        std::lock_guard guard(spp_lock);
        if (!is_thread(m_rfcomm_thread_id)) return {};  // no server: nothing was published
        had_record = record_registered;
        old_handle = registered_handle;
    }
    bdaddr_t any = any_address();
    const bdaddr_t local = local_sdp_address();
    sdp_session_t* session = spp_platform.sdp_open(&any, &local, SDP_RETRY_IF_BUSY);
    if (!session) {
        return {reregistration::outcome::failed,
                std::string("no session with the local SDP server (") + g_strerror(errno) + ")"};
    }
    if (had_record) {
        // The SDP server outlives a process that only gave the name up: then the record is
        // still there and must not be doubled.
        int rc = 0;
        sdp_list_t* records = search_local_records(session, &rc);
        // A failed search counts as not held, so the registration below is still tried.
        const bool still_held = rc >= 0 && holds_own_record(records, old_handle);
        sdp_list_free(records, free_record);
        if (still_held) {
            spp_platform.sdp_close(session);
            return {};
        }
    }
    sdp_record_t* record = spp_build_record(SPP_NEW_RECORD_HANDLE);
    const int rc = spp_platform.sdp_register(session, &any, record, SDP_RECORD_PERSIST);
    spp_platform.sdp_close(session);
    // Read before the record is freed; the value is used only when the registration succeeded.
    const uint32_t new_handle = record->handle;
    sdp_record_free(record);
    if (rc < 0) {
        return {reregistration::outcome::failed, "the local SDP server refused the record"};
    }
    {
        std::lock_guard guard(spp_lock);
        record_registered = true;
        registered_handle = new_handle;
    }
    // The old record went with the SDP server that held it: the new handle takes its place.
    std::vector<uint32_t> handles = spp_state_file_read();
    // Without an earlier record old_handle names nothing to replace, so the list is only extended.
    if (had_record) std::erase(handles, old_handle);
    handles.push_back(new_handle);
    spp_state_file_write(handles);
    g_autofree gchar* detail =
        had_record ? g_strdup_printf("handle 0x%08x replaces 0x%08x", new_handle, old_handle)
                   : g_strdup_printf("handle 0x%08x", new_handle);
    return {reregistration::outcome::done, detail};
}

// Removes the record only if the globals say it is registered and the server still holds that
// handle with Serial Port as its first class.
void del_sdp_spp() {
    g_print("del_sdp_spp\n");
    uint32_t handle;
    {
        std::lock_guard guard(spp_lock);
        if (!record_registered) return;  // never remove a record some other program registered
        handle = registered_handle;
    }
    bdaddr_t any = any_address();
    const bdaddr_t local = local_sdp_address();
    sdp_session_t* session = spp_platform.sdp_open(&any, &local, SDP_RETRY_IF_BUSY);
    if (!session) {
        // Saved before the address is formatted and printed, as those calls may change errno.
        const int error = errno;
        char local_text[18];
        ba2str(&local, local_text);
        g_print("Failed to connect to SDP server on %s: %s\n", local_text, g_strerror(error));
        return;
    }
    int rc = 0;
    sdp_list_t* records = search_local_records(session, &rc);
    if (rc < 0) {
        g_print("Service Search failed: %s\n", g_strerror(errno));
        sdp_list_free(records, free_record);
        spp_platform.sdp_close(session);
        return;
    }
    for (sdp_list_t* entry = records; entry; entry = entry->next) {
        const auto* record = static_cast<const sdp_record_t*>(entry->data);
        // This is a lighter test than spp_record_is_ours: handle and first service class are
        // enough here, since the globals already say that this daemon registered the handle.
        if (record->handle != handle || !is_serial_port_record(record)) continue;
        if (spp_platform.sdp_unregister(session, &any, handle) == 0) {
            g_print("SPP Service Record deleted.\n");
            {
                std::lock_guard guard(spp_lock);
                record_registered = false;
            }
            // Only this handle is taken out; others in the file wait for a later run to deal with
            // them.
            std::vector<uint32_t> handles = spp_state_file_read();
            std::erase(handles, handle);
            spp_state_file_write(handles);
        } else {
            // The globals and the file still name the handle, so a later call or run can try
            // again.
            g_print("Failed to unregister SPP service record: %s\n", g_strerror(errno));
        }
        // A handle names one record, so the search ends at the match whether or not the removal
        // worked.
        break;
    }
    sdp_list_free(records, free_record);
    spp_platform.sdp_close(session);
}

namespace {

reregistration spp_record_step(GDBusConnection*, const std::string&) { return spp_record_reregister(); }

}  // namespace

void spp_record_reregistration_subscribe() {
    reregistration_step step;
    step.what = "the Serial Port record";
    step.event_what = "spp-record";
    step.run = spp_record_step;
    reregistration_add_step(step);
}
