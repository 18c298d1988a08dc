// Serial Port Profile: RFCOMM client and server connections, their reader threads, the accept
// thread, the Serial Port SDP record and the timed file transfer.
//
// Threads: the listener thread runs the commands, each connection has a reader, and the server
// has an accept thread. The connection globals below are guarded by spp_lock. A socket and the
// reader serving it are always taken out of the globals together, under the lock; whoever takes
// them cancels and joins the reader (never while holding the lock, since a reader that ends by
// itself takes it) and only then closes the socket. A reader that ends by itself releases its
// own thread and socket only while they are still recorded as its own.
#include "spp/spp.h"

#include <algorithm>
#include <chrono>
#include <bluetooth/rfcomm.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "api/api_reply.h"
#include "events/daemon_events.h"
#include "bus/remote_text.h"
#include "core/reregister.h"
#include "common/velmar.h"

int m_rfcomm_sk = -1;
int spp_write_stall_ms = 10000;
void (*spp_test_hook)(const char* point) = nullptr;

namespace {

std::mutex spp_lock;

int m_client_sk = -1;
pthread_t m_client_thread_id = SPP_NO_THREAD;
int m_server_sk = -1;
pthread_t m_server_thread_id = SPP_NO_THREAD;
pthread_t m_rfcomm_thread_id = SPP_NO_THREAD;
// Counts the connections ever recorded per role, so a socket number that was closed and
// handed out again is not taken for the connection it used to be.
unsigned client_serial = 0;
unsigned server_serial = 0;
// The record this daemon registered in the local SDP server; nobody else's is removed.
bool record_registered = false;
uint32_t registered_handle = 0;

constexpr char test_str[] = "bluez spp test send string";
constexpr const char* SPP_DOC_URL = "https://www.bluez.org/";
constexpr const char* DEFAULT_RUNTIME_DIR = "/run/halyard";
constexpr const char* STATE_FILE_NAME = "spp-record";

struct connection_slot {
    int* sk;
    pthread_t* thread;
    unsigned* serial;
    const char* cancel_failed;
    const char* join_failed;
    const char* remote_gone;
};

connection_slot client_slot{&m_client_sk, &m_client_thread_id, &client_serial,
                            "cancel client thread failed %s\n", "client thread exit failed %s\n",
                            "read n < 0, remote disconnect, close the m_client_sk\n"};
connection_slot server_slot{&m_server_sk, &m_server_thread_id, &server_serial,
                            "cancel server thread failed %s\n", "server thread exit failed %s\n",
                            "read n < 0, remote disconnect, close the m_server_sk\n"};

struct taken_connection {
    int sk = -1;
    pthread_t reader = SPP_NO_THREAD;
};

bool is_thread(pthread_t thread) { return !pthread_equal(thread, SPP_NO_THREAD); }

// Caller holds spp_lock.
taken_connection take_locked(connection_slot& slot) {
    taken_connection taken{*slot.sk, *slot.thread};
    *slot.sk = -1;
    *slot.thread = SPP_NO_THREAD;
    return taken;
}

// Puts back what could not be ended, unless a newer connection has taken the slot meanwhile.
void give_back(connection_slot& slot, const taken_connection& taken) {
    std::lock_guard guard(spp_lock);
    if (*slot.sk == -1 && taken.sk != -1) *slot.sk = taken.sk;
    if (!is_thread(*slot.thread)) *slot.thread = taken.reader;
}

// Cancels the taken reader and waits for its end; false (with the message) when that fails.
bool end_reader(const connection_slot& slot, taken_connection& taken) {
    if (!is_thread(taken.reader)) return true;
    int rc = pthread_cancel(taken.reader);
    if (rc != 0) {
        g_print(slot.cancel_failed, g_strerror(rc));
        return false;
    }
    rc = pthread_join(taken.reader, nullptr);
    if (rc != 0) {
        g_print(slot.join_failed, g_strerror(rc));
        return false;
    }
    taken.reader = SPP_NO_THREAD;
    return true;
}

void report_errno(const char* message) {
    const int error = errno;
    g_printerr("%s: %s\n", message, g_strerror(error));
}

void* pack_reader_arg(int sk, bool server) {
    return reinterpret_cast<void*>((static_cast<intptr_t>(sk) << 1) | (server ? 1 : 0));
}

// Called with spp_lock held; the new reader waits for the lock before it can end, so its id
// is recorded before it looks for it.
int start_reader_locked(connection_slot& slot, int sk, bool server) {
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, read_thread, pack_reader_arg(sk, server));
    if (rc == 0) *slot.thread = thread;
    return rc;
}

void reader_finished(connection_slot& slot, int sk) {
    // From here on the reader must run to its end: it takes the lock and may own the socket.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    bool owns_socket = false;
    {
        std::lock_guard guard(spp_lock);
        if (pthread_equal(*slot.thread, pthread_self())) {
            *slot.thread = SPP_NO_THREAD;
            pthread_detach(pthread_self());  // nobody will join a reader that ended by itself
        }
        if (*slot.sk == sk) {
            *slot.sk = -1;
            owns_socket = true;
        }
    }
    if (owns_socket) {
        g_print("%s", slot.remote_gone);
        close(sk);
    }
}

void run_test_hook(const char* point) {
    if (spp_test_hook) spp_test_hook(point);
}

// Writes everything, but gives up when the peer takes nothing for spp_write_stall_ms: a peer that
// stops reading must not hold the listener thread, and with it every command, for ever. The
// writes do not block (MSG_DONTWAIT); the wait for room is the poll.
bool write_all(int fd, const char* data, size_t length) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(spp_write_stall_ms);
    while (length > 0) {
        // Rounded up: a remainder below a millisecond is still time to wait, not a time-out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd ready{fd, POLLOUT, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) return false;
        if (polled <= 0) continue;
        const ssize_t written = spp_platform.write_socket(fd, data, length);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        if (written == 0) {
            errno = EPIPE;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
        deadline = clock::now() + std::chrono::milliseconds(spp_write_stall_ms);
    }
    return true;
}

// The connection spp-send writes to, with a duplicate descriptor of its own so that a reader
// closing the socket meanwhile cannot make the transfer write to a reused descriptor number.
struct send_target {
    int fd = -1;
    int sk = -1;
    connection_slot* slot = nullptr;
    unsigned serial = 0;
    int error = ENOTCONN;  // why there is no fd
    // A connection is open but could not be duplicated (descriptor table full): nothing was
    // written and the links are fine.
    bool dup_failed() const { return slot && fd < 0; }
};

bool report_dup_failure(const send_target& target) {
    if (!target.dup_failed()) return false;
    errno = target.error;
    report_errno("spp_send: cannot duplicate the connection's socket, nothing sent");
    return true;
}

send_target pick_target() {
    std::lock_guard guard(spp_lock);
    send_target target;
    connection_slot* slot = m_client_sk != -1 ? &client_slot : m_server_sk != -1 ? &server_slot : nullptr;
    if (!slot) return target;
    target.slot = slot;
    target.sk = *slot->sk;
    target.serial = *slot->serial;
    target.fd = fcntl(target.sk, F_DUPFD_CLOEXEC, 0);
    if (target.fd < 0) target.error = errno;
    return target;
}

// Ends the reader of what was taken out of `slot` and closes its socket; when the reader cannot
// be ended, puts both back and returns false (the end_reader message is printed).
bool end_and_close(connection_slot& slot, taken_connection& taken) {
    if (!end_reader(slot, taken)) {
        give_back(slot, taken);
        return false;
    }
    if (taken.sk != -1) close(taken.sk);
    return true;
}

// Ends the reader of a connection and closes it, if it is still the one recorded.
void close_connection(connection_slot& slot, int sk, unsigned serial) {
    taken_connection taken;
    {
        std::lock_guard guard(spp_lock);
        if (*slot.sk != sk || *slot.serial != serial) return;
        taken = take_locked(slot);
    }
    end_and_close(slot, taken);
}

bool close_any_connection(connection_slot& slot) {
    taken_connection taken;
    {
        std::lock_guard guard(spp_lock);
        taken = take_locked(slot);
    }
    return end_and_close(slot, taken);
}

int send_test_text() {
    send_target target = pick_target();
    if (report_dup_failure(target)) return VELMAR_BLUETOOTH_UNKNOW_ERR;
    bool sent = false;
    int error = target.error;
    transfer_meter meter(sizeof test_str - 1);
    if (target.fd >= 0) {
        sent = write_all(target.fd, test_str, sizeof test_str - 1);
        error = errno;
        close(target.fd);
    }
    if (sent) {
        meter.sent(sizeof test_str - 1);
        meter.finish();
        return VELMAR_BLUETOOTH_SUCCESS;
    }
    errno = error;
    report_errno("ERROR: Error writing to device");
    close_any_connection(client_slot);
    close_any_connection(server_slot);
    return VELMAR_BLUETOOTH_UNKNOW_ERR;
}

int send_file(const char* path) {
    g_print("the path: %s\n", path);
    // O_NONBLOCK: opening a FIFO must not wait for a writer; anything but a regular file is
    // refused below anyway.
    const int file = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        g_print("ERROR: Unable to open print file");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    struct stat file_stat = {};
    if (fstat(file, &file_stat) < 0) {
        g_print("state file failed, %s\n", g_strerror(errno));
        close(file);
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    if (!S_ISREG(file_stat.st_mode)) {
        // A directory would be "sent" as 0 bytes, a FIFO or a device may never end.
        g_print("ERROR: %s is not a regular file, not sent\n", path);
        close(file);
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    g_print("[FILE_SIZE]: %ld bytes\n", static_cast<long>(file_stat.st_size));
    lseek(file, 0, SEEK_SET);

    send_target target = pick_target();
    if (report_dup_failure(target)) {
        close(file);
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    spp_print_time("[START_TIME]");
    transfer_meter meter(static_cast<gint64>(file_stat.st_size));
    spp_transfer_events transfer(path, static_cast<long long>(file_stat.st_size));
    char buffer[SPP_BUFFER_SIZE] = {};
    for (;;) {
        const ssize_t got = read(file, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Part of the file went: that is no success. The link itself is fine.
            g_print("ERROR: Error reading file %s: %s\n", path, g_strerror(errno));
            if (target.fd >= 0) close(target.fd);
            close(file);
            return VELMAR_BLUETOOTH_UNKNOW_ERR;
        }
        if (got == 0) break;
        if (target.fd < 0 || !write_all(target.fd, buffer, static_cast<size_t>(got))) {
            const int error = target.fd < 0 ? target.error : errno;
            g_print("ERROR: Error writing to device %s", g_strerror(error));
            if (target.fd >= 0) close(target.fd);
            if (target.slot) close_connection(*target.slot, target.sk, target.serial);
            close(file);
            return VELMAR_BLUETOOTH_UNKNOW_ERR;
        }
        meter.sent(static_cast<size_t>(got));
        transfer.sent(static_cast<size_t>(got));
        memset(buffer, 0, static_cast<size_t>(got));
        run_test_hook("block-sent");
    }
    transfer.done();
    spp_print_time("[STOP_TIME]");
    meter.finish();
    if (target.fd >= 0) close(target.fd);
    close(file);
    return VELMAR_BLUETOOTH_SUCCESS;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void free_record(void* record) { sdp_record_free(static_cast<sdp_record_t*>(record)); }

// The protocol lists point into their record: only the list cells are freed.
void free_access_protos(sdp_list_t* protos) {
    for (sdp_list_t* entry = protos; entry; entry = entry->next)
        sdp_list_free(static_cast<sdp_list_t*>(entry->data), nullptr);
    sdp_list_free(protos, nullptr);
}

bool is_serial_port_record(const sdp_record_t* record) {
    sdp_list_t* classes = nullptr;
    if (sdp_get_service_classes(record, &classes) < 0 || !classes) return false;
    const auto* first = static_cast<const uuid_t*>(classes->data);
    const bool serial_port = first && first->type == SDP_UUID16 && first->value.uuid16 == SERIAL_PORT_SVCLASS_ID;
    sdp_list_free(classes, free);
    return serial_port;
}

constexpr bdaddr_t any_address() { return bdaddr_t{{0, 0, 0, 0, 0, 0}}; }
constexpr bdaddr_t local_sdp_address() { return bdaddr_t{{0, 0, 0, 0xff, 0xff, 0xff}}; }

// Every record of the public browse group, with all its attributes; null with errno set when the
// search fails. The caller frees the list with free_record.
sdp_list_t* search_local_records(sdp_session_t* session, int* rc) {
    uuid_t root;
    sdp_uuid16_create(&root, PUBLIC_BROWSE_GROUP);
    sdp_list_t* search = sdp_list_append(nullptr, &root);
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

bool same_data(const sdp_data_t* a, const sdp_data_t* b) {
    if (!a || !b || data_kind(a->dtd) != data_kind(b->dtd)) return false;
    switch (data_kind(a->dtd)) {
    case SDP_SEQ8:
    case SDP_ALT8: {
        const sdp_data_t* x = a->val.dataseq;
        const sdp_data_t* y = b->val.dataseq;
        for (; x && y; x = x->next, y = y->next)
            if (!same_data(x, y)) return false;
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
    case SDP_UINT8: case SDP_INT8: case SDP_BOOL: return a->val.uint8 == b->val.uint8;
    case SDP_UINT16: case SDP_INT16: return a->val.uint16 == b->val.uint16;
    case SDP_UINT32: case SDP_INT32: return a->val.uint32 == b->val.uint32;
    case SDP_UINT64: case SDP_INT64: return a->val.uint64 == b->val.uint64;
    case SDP_DATA_NIL: return true;
    default: return false;  // kinds this daemon never puts in its record
    }
}

size_t attribute_count(const sdp_record_t* record, bool skip_handle) {
    size_t count = 0;
    for (const sdp_list_t* entry = record->attrlist; entry; entry = entry->next) {
        const auto* data = static_cast<const sdp_data_t*>(entry->data);
        if (skip_handle && data->attrId == SDP_ATTR_RECORD_HANDLE) continue;
        ++count;
    }
    return count;
}

// AddressSanitizer leaves the shadow of the frames that a cancellation unwinds poisoned, and the
// thread's own teardown then runs on that part of the stack. Thread entry points clear it on the
// way out (they are not instrumented themselves, so their own frame carries no poison).
void clear_stale_stack_poison() {
#if defined(__SANITIZE_ADDRESS__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    const auto below_here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto bottom = reinterpret_cast<uintptr_t>(low);
    if (below_here > bottom) __asan_unpoison_memory_region(low, below_here - bottom);
#endif
}

struct stack_poison_guard {
    stack_poison_guard() = default;
    stack_poison_guard(const stack_poison_guard&) = delete;
    stack_poison_guard& operator=(const stack_poison_guard&) = delete;
    ~stack_poison_guard() { clear_stale_stack_poison(); }
};

void* read_connection(void* arg);
void accept_connections();

// The real platform calls.
int rfcomm_socket_create() { return socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM); }

sockaddr_rc rfcomm_address(const bdaddr_t* address, uint8_t channel) {
    sockaddr_rc rc_address = {};
    rc_address.rc_family = AF_BLUETOOTH;
    bacpy(&rc_address.rc_bdaddr, address);
    rc_address.rc_channel = channel;
    return rc_address;
}

int rfcomm_socket_bind(int sk, const bdaddr_t* address, uint8_t channel) {
    const sockaddr_rc rc_address = rfcomm_address(address, channel);
    return bind(sk, reinterpret_cast<const sockaddr*>(&rc_address), sizeof rc_address);
}

int rfcomm_socket_connect(int sk, const bdaddr_t* address, uint8_t channel) {
    const sockaddr_rc rc_address = rfcomm_address(address, channel);
    return connect(sk, reinterpret_cast<const sockaddr*>(&rc_address), sizeof rc_address);
}

int rfcomm_socket_accept(int listen_sk, bdaddr_t* peer) {
    sockaddr_rc remote = {};
    socklen_t length = sizeof remote;
    const int sk = accept(listen_sk, reinterpret_cast<sockaddr*>(&remote), &length);
    if (sk >= 0) bacpy(peer, &remote.rc_bdaddr);
    return sk;
}

// MSG_NOSIGNAL: a peer that has gone costs a failed write, never the process. MSG_DONTWAIT:
// write_all waits for room itself, with a bound.
ssize_t rfcomm_socket_write(int sk, const void* data, size_t length) {
    return send(sk, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int monotonic_clock(timespec* now) { return clock_gettime(CLOCK_MONOTONIC, now); }

}  // namespace

const spp_platform_t spp_platform_default{
    rfcomm_socket_create, rfcomm_socket_bind, rfcomm_socket_connect, rfcomm_socket_accept,
    rfcomm_socket_write,  sdp_connect,        sdp_service_search_attr_req,
    sdp_device_record_register, sdp_device_record_unregister_binary, sdp_close, monotonic_clock,
};
spp_platform_t spp_platform = spp_platform_default;

spp_state_t spp_state() {
    std::lock_guard guard(spp_lock);
    return {m_client_sk, m_client_thread_id, m_server_sk, m_server_thread_id, m_rfcomm_thread_id,
            record_registered};
}

// ---- client ----

bdaddr_t parse_to_bdaddr(const char* arg) {
    unsigned groups[6] = {};
    for (int group = 0; group < 6; ++group) {
        const char* text = arg + 3 * group;
        unsigned value = 0;
        for (int i = 0; i < 2; ++i) {
            const int digit = hex_digit(text[i]);
            if (digit < 0) break;  // stops before reading past a short group
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups[group] = value;
    }
    char text[18];
    snprintf(text, sizeof text, "%2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", groups[0], groups[1], groups[2],
             groups[3], groups[4], groups[5]);
    bdaddr_t address;
    str2ba(text, &address);
    return address;
}

void spp_print_time(const char* tag) {
    timespec now = {};
    spp_platform.monotonic_now(&now);
    // Nine digits: 12 s + 5 ns is 12.000000005, so two stamps subtract as decimals.
    g_print("%s: %ld.%09ld\n", tag, static_cast<long>(now.tv_sec), static_cast<long>(now.tv_nsec));
}

int sdp_search_spp(sdp_session_t* sdp, uint8_t* channel) {
    if (!sdp) return -1;
    uuid_t serial_port;
    sdp_uuid16_create(&serial_port, SERIAL_PORT_SVCLASS_ID);
    sdp_list_t* search = sdp_list_append(nullptr, &serial_port);
    uint16_t protocol_list_id = SDP_ATTR_PROTO_DESC_LIST;
    sdp_list_t* attributes = sdp_list_append(nullptr, &protocol_list_id);
    sdp_list_t* records = nullptr;
    const int rc = spp_platform.sdp_search(sdp, search, SDP_ATTR_REQ_INDIVIDUAL, attributes, &records);
    sdp_list_free(search, nullptr);
    sdp_list_free(attributes, nullptr);
    if (rc < 0 || !records) {
        sdp_list_free(records, free_record);
        return -1;
    }
    int result = -1;
    for (sdp_list_t* entry = records; entry && result < 0; entry = entry->next) {
        sdp_list_t* protos = nullptr;
        if (sdp_get_access_protos(static_cast<sdp_record_t*>(entry->data), &protos) < 0) continue;
        const int port = sdp_get_proto_port(protos, RFCOMM_UUID) & 0xFF;
        free_access_protos(protos);
        if (port != 0) {
            *channel = static_cast<uint8_t>(port);
            result = 0;
        }
    }
    sdp_list_free(records, free_record);
    return result;
}

int spp_do_connect(const bdaddr_t* src, const bdaddr_t* dst, uint8_t channel) {
    g_print("spp_do_connect\n");
    const int sk = spp_platform.create_socket();
    if (sk < 0) {
        report_errno("ERROR: Can't create socket");
        return 1;
    }
    g_print("the m_client_sk: %d\n", sk);
    if (spp_platform.bind_socket(sk, src, 0) < 0) {
        report_errno("ERROR: Can't bind socket");
        close(sk);
        return 1;
    }
    if (spp_platform.connect_socket(sk, dst, channel) < 0) {
        report_errno("ERROR: Can't connect to device");
        close(sk);
        return 1;
    }
    events_spp_opened(false, dst);
    int rc;
    {
        std::lock_guard guard(spp_lock);
        m_client_sk = sk;
        ++client_serial;
        rc = start_reader_locked(client_slot, sk, false);
    }
    if (rc != 0) {
        // The connection stays open without a reader; spp-disconnect closes it.
        g_print("start_read: pthread_create (%s)\n", g_strerror(rc));
        return 1;
    }
    return 0;
}

int spp_connect(int, char** argv) {
    const char* address = argv ? argv[0] : nullptr;
    if (!address || strnlen(address, 17) < 17) {
        g_print("spp_connect: expected a device address like 00:11:22:33:44:55\n");
        return VELMAR_BLUETOOTH_PARAM_ERR;
    }
    int open_sk;
    {
        std::lock_guard guard(spp_lock);
        open_sk = m_client_sk;
    }
    if (open_sk != -1) {
        g_print("spp_connect: client connection %d is open, spp-disconnect it first\n", open_sk);
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }

    const bdaddr_t any = any_address();
    const bdaddr_t device = parse_to_bdaddr(address);
    sdp_session_t* session = spp_platform.sdp_open(&any, &device, SDP_RETRY_IF_BUSY);
    if (!session) {
        g_print("ERROR: Can't open Bluetooth connection\n");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    uint8_t channel = 0;
    const int found = sdp_search_spp(session, &channel);
    spp_platform.sdp_close(session);
    if (found < 0) {
        g_print("ERROR: Unable to contact printer, queuing on next printer in class...\n");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    return spp_do_connect(&any, &device, channel) == 0 ? VELMAR_BLUETOOTH_SUCCESS : VELMAR_BLUETOOTH_UNKNOW_ERR;
}

__attribute__((no_sanitize_address)) void* read_thread(void* arg) {
    const stack_poison_guard guard;
    return read_connection(arg);
}

namespace {

void* read_connection(void* arg) {
    const auto packed = reinterpret_cast<intptr_t>(arg);
    const int sk = static_cast<int>(packed >> 1);
    connection_slot& slot = (packed & 1) ? server_slot : client_slot;
    spp_reader_events events(packed & 1);
    char buffer[SPP_BUFFER_SIZE] = {};
    for (;;) {
        // The read is where spp-disconnect and the server cancel this thread.
        const ssize_t got = read(sk, buffer, sizeof buffer);
        if (got > 0) {
            // The text ends at the first zero byte; the peer chose the bytes, so they print escaped.
            const std::string text = escape_remote_text(buffer, strnlen(buffer, static_cast<size_t>(got)));
            printf("get %d str: %s\n", static_cast<int>(got), text.c_str());
            events.received(buffer, static_cast<size_t>(got));
            memset(buffer, 0, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;  // 0 is the peer's orderly close: the connection is over, as on an error
    }
    events.peer_closed();
    reader_finished(slot, sk);
    return nullptr;
}

}  // namespace

int spp_send(int, char** argv) {
    g_print("spp_send\n");
    const char* path = argv ? argv[0] : nullptr;
    if (!path || path[0] == '\0') return send_test_text();
    return send_file(path);
}

int spp_disconnect(int, char**) {
    g_print("spp_disconnect\n");
    taken_connection client, server;
    {
        std::lock_guard guard(spp_lock);
        client = take_locked(client_slot);
        server = take_locked(server_slot);
    }
    if (!end_reader(client_slot, client)) {
        give_back(client_slot, client);
        give_back(server_slot, server);
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    if (!end_reader(server_slot, server)) {
        give_back(client_slot, client);
        give_back(server_slot, server);
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    if (client.sk != -1) {
        g_print("close m_client_sk: %d\n", client.sk);
        close(client.sk);
    }
    if (server.sk != -1) {
        g_print("close m_server_sk: %d\n", server.sk);
        close(server.sk);
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}

// ---- server ----

void rfcomm_bind() {
    g_print("the m_rfcomm_sk: %d\n", m_rfcomm_sk);
    m_rfcomm_sk = spp_platform.create_socket();
    if (m_rfcomm_sk < 0) {
        report_errno("Can't create RFCOMM socket");
        m_rfcomm_sk = -1;
        return;
    }
    const bdaddr_t any = any_address();
    if (spp_platform.bind_socket(m_rfcomm_sk, &any, SPP_RFCOMM_CHANNEL) < 0) {
        report_errno("Can't bind RFCOMM socket");
        close(m_rfcomm_sk);
        m_rfcomm_sk = -1;
        return;
    }
    listen(m_rfcomm_sk, 10);
}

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

    sdp_uuid16_create(&l2cap_uuid, L2CAP_UUID);
    sdp_list_t* l2cap = sdp_list_append(nullptr, &l2cap_uuid);
    sdp_list_t* protocols = sdp_list_append(nullptr, l2cap);
    sdp_uuid16_create(&rfcomm_uuid, RFCOMM_UUID);
    uint8_t channel_value = SPP_RFCOMM_CHANNEL;
    sdp_data_t* channel = sdp_data_alloc(SDP_UINT8, &channel_value);
    sdp_list_t* rfcomm = sdp_list_append(nullptr, &rfcomm_uuid);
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
    sdp_list_free(l2cap, nullptr);
    sdp_list_free(rfcomm, nullptr);
    sdp_list_free(protocols, nullptr);
    sdp_list_free(access_protos, nullptr);
    sdp_list_free(browse_groups, nullptr);
    sdp_list_free(classes, nullptr);
    sdp_list_free(profiles, nullptr);
    return record;
}

int sdp_add_spp(sdp_session_t* session, uint32_t handle) {
    sdp_record_t* record = spp_build_record(handle);
    bdaddr_t any = any_address();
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
        std::vector<uint32_t> handles = spp_state_file_read();
        handles.push_back(record->handle);
        spp_state_file_write(handles);
    }
    sdp_record_free(record);
    return rc;
}

std::string spp_state_file_path() {
    const char* dir = getenv("HALYARD_RUNTIME_DIR");
    if (!dir || dir[0] == '\0') dir = DEFAULT_RUNTIME_DIR;
    return std::string(dir) + "/" + STATE_FILE_NAME;
}

std::vector<uint32_t> spp_state_file_read() {
    std::vector<uint32_t> handles;
    g_autofree gchar* text = nullptr;
    if (!g_file_get_contents(spp_state_file_path().c_str(), &text, nullptr, nullptr)) return handles;
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (gchar** line = lines; *line; ++line) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = strtoull(*line, &end, 16);
        // Handles below 0x10000 belong to the SDP server's own records.
        if (errno != 0 || end == *line || *end != '\0' || value < 0x10000 || value > 0xFFFFFFFFull) continue;
        handles.push_back(static_cast<uint32_t>(value));
    }
    return handles;
}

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
        snprintf(line, sizeof line, "0x%08x\n", handle);
        text += line;
    }
    g_autofree gchar* dir = g_path_get_dirname(path.c_str());
    g_autoptr(GError) error = nullptr;
    // g_file_set_contents writes a temporary file and renames it: a reader never sees half a file.
    if (g_mkdir_with_parents(dir, 0755) != 0 ||
        !g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), &error)) {
        g_print("spp: cannot keep the record handle in %s: %s\n", path.c_str(),
                error ? error->message : g_strerror(errno));
        return false;
    }
    return true;
}

bool spp_record_is_ours(const sdp_record_t* record) {
    if (!record) return false;
    sdp_record_t* ours = spp_build_record(record->handle);
    bool same = attribute_count(record, true) == attribute_count(ours, true);
    for (const sdp_list_t* entry = ours->attrlist; same && entry; entry = entry->next) {
        const auto* data = static_cast<const sdp_data_t*>(entry->data);
        same = same_data(data, sdp_data_get(record, data->attrId));
    }
    sdp_record_free(ours);
    return same;
}

void spp_remove_stale_records(sdp_session_t* session) {
    const std::vector<uint32_t> named = spp_state_file_read();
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
            if (registered_handle == handle) record_registered = false;
        } else {
            g_print("Failed to unregister SPP service record: %s\n", g_strerror(errno));
            kept.push_back(handle);
        }
    }
    sdp_list_free(records, free_record);
    if (kept.size() != named.size()) spp_state_file_write(kept);
}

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

int spp_server(int, char**) {
    {
        std::lock_guard guard(spp_lock);
        if (is_thread(m_rfcomm_thread_id)) {
            g_print("spp_server has started, do not restart\n");
            return VELMAR_BLUETOOTH_UNKNOW_ERR;
        }
    }
    if (m_rfcomm_sk < 0) {
        g_print("spp_server: no RFCOMM listening socket (m_rfcomm_sk -1), server not started\n");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    // A refused record does not stop the server.
    if (spp_register_record() == SPP_RECORD_NO_SESSION) return VELMAR_BLUETOOTH_UNKNOW_ERR;

    pthread_t thread;
    int rc;
    {
        std::lock_guard guard(spp_lock);
        rc = pthread_create(&thread, nullptr, rfcomm_listen, nullptr);
        if (rc == 0) m_rfcomm_thread_id = thread;
    }
    if (rc != 0) {
        g_print("start_read: pthread_create (%s)\n", g_strerror(rc));
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    g_print("spp_server m_rfcomm_thread_id: %d\n", static_cast<int>(thread));
    return VELMAR_BLUETOOTH_SUCCESS;
}

bool close_old_server_socket(int server_old_sk, pthread_t reader) {
    // The link ends at once, even while the reader is still being ended: a transfer to it
    // fails instead of going on to a peer that was replaced.
    shutdown(server_old_sk, SHUT_RDWR);
    taken_connection taken{server_old_sk, reader};
    if (!end_reader(server_slot, taken)) return false;  // its reader may still read the socket
    close(server_old_sk);
    return true;
}

namespace {

// Waits for the next connection; the wait (and the back-off before it) is the only place the
// accept thread can be cancelled, so it is never ended halfway through a replacement.
int accept_next(bdaddr_t* peer, int backoff_ms) {
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    if (backoff_ms > 0) {
        const timespec pause{backoff_ms / 1000, (backoff_ms % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }
    const int sk = spp_platform.accept_socket(m_rfcomm_sk, peer);
    const int error = errno;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    errno = error;
    return sk;
}

void accept_connections() {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    g_print("rfcomm_listen\n");
    g_print("Waiting for connection ...\n");
    int backoff_ms = 0;
    for (;;) {
        bdaddr_t peer = {};
        int sk;
        for (;;) {
            sk = accept_next(&peer, backoff_ms);
            if (sk < 0 && errno == EINTR) continue;
            g_print("the m_server_sk: %d\n", sk);
            if (sk >= 0) break;
            // An accept that keeps failing must not spin.
            backoff_ms = std::clamp(backoff_ms * 2, 100, 2000);
            taken_connection old;
            {
                std::lock_guard guard(spp_lock);
                // Only this thread records server connections, so one still recorded is the old
                // one; it leaves with its reader in one step.
                if (m_server_sk != -1) old = take_locked(server_slot);
            }
            if (old.sk != -1) {
                g_print("old server sk not -1 to close first\n");
                close_old_server_socket(old.sk, old.reader);
            }
        }
        backoff_ms = 0;

        // The replaced connection and its reader are taken out in the same step that records
        // the new one: a command in between finds either the old pair or the new socket alone,
        // never the new socket with the old reader.
        taken_connection old;
        {
            std::lock_guard guard(spp_lock);
            if (m_server_sk != -1) old = take_locked(server_slot);
            m_server_sk = sk;
            ++server_serial;
        }
        if (old.sk != -1) {
            run_test_hook("replace");
            g_print("has new device connect %d, to disconnect the old device %d\n", sk, old.sk);
            close_old_server_socket(old.sk, old.reader);
        }

        sockaddr_rc local = {};
        socklen_t length = sizeof local;
        if (getsockname(sk, reinterpret_cast<sockaddr*>(&local), &length) < 0) {
            report_errno("Can't get RFCOMM socket name");
            bool owned = false;
            {
                std::lock_guard guard(spp_lock);
                owned = m_server_sk == sk;
                if (owned) m_server_sk = -1;
            }
            if (owned) close(sk);
            continue;
        }
        char peer_text[18];
        ba2str(&peer, peer_text);
        g_print("Connection from %s\n", peer_text);
        events_spp_opened(true, &peer);

        int rc = 0;
        {
            std::lock_guard guard(spp_lock);
            // A command may have closed the connection meanwhile; then it gets no reader.
            if (m_server_sk == sk) rc = start_reader_locked(server_slot, sk, true);
        }
        if (rc != 0) g_print("start_read: pthread_create (%s)\n", g_strerror(rc));
    }
}

}  // namespace

__attribute__((no_sanitize_address)) void* rfcomm_listen(void*) {
    const stack_poison_guard guard;
    accept_connections();  // ends only by cancellation
    return nullptr;
}

int spp_serverstop(int, char**) {
    int server_sk;
    {
        std::lock_guard guard(spp_lock);
        server_sk = m_server_sk;
    }
    g_print("spp_serverstop the m_server_sk: %d \n", server_sk);
    del_sdp_spp();

    pthread_t accept_thread;
    {
        std::lock_guard guard(spp_lock);
        accept_thread = m_rfcomm_thread_id;
        m_rfcomm_thread_id = SPP_NO_THREAD;
    }
    if (is_thread(accept_thread)) {
        g_print("m_rfcomm_thread_id: %d\n", static_cast<int>(accept_thread));
        int rc = pthread_cancel(accept_thread);
        if (rc != 0) {
            g_print("cancel rfcomm thread failed %s\n", g_strerror(rc));
            std::lock_guard guard(spp_lock);
            if (!is_thread(m_rfcomm_thread_id)) m_rfcomm_thread_id = accept_thread;
            return VELMAR_BLUETOOTH_UNKNOW_ERR;
        }
        rc = pthread_join(accept_thread, nullptr);
        if (rc != 0) {
            g_print("client rfcomm exit failed %s\n", g_strerror(rc));
            return VELMAR_BLUETOOTH_UNKNOW_ERR;
        }
    }

    return close_any_connection(server_slot) ? VELMAR_BLUETOOTH_SUCCESS : VELMAR_BLUETOOTH_UNKNOW_ERR;
}

namespace {

bool holds_own_record(const sdp_list_t* records, uint32_t handle) {
    for (const sdp_list_t* entry = records; entry; entry = entry->next) {
        const auto* record = static_cast<const sdp_record_t*>(entry->data);
        if (record->handle == handle && spp_record_is_ours(record)) return true;
    }
    return false;
}

}  // namespace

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
    if (had_record) std::erase(handles, old_handle);
    handles.push_back(new_handle);
    spp_state_file_write(handles);
    g_autofree gchar* detail =
        had_record ? g_strdup_printf("handle 0x%08x replaces 0x%08x", new_handle, old_handle)
                   : g_strdup_printf("handle 0x%08x", new_handle);
    return {reregistration::outcome::done, detail};
}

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
        if (record->handle != handle || !is_serial_port_record(record)) continue;
        if (spp_platform.sdp_unregister(session, &any, handle) == 0) {
            g_print("SPP Service Record deleted.\n");
            {
                std::lock_guard guard(spp_lock);
                record_registered = false;
            }
            std::vector<uint32_t> handles = spp_state_file_read();
            std::erase(handles, handle);
            spp_state_file_write(handles);
        } else {
            g_print("Failed to unregister SPP service record: %s\n", g_strerror(errno));
        }
        break;
    }
    sdp_list_free(records, free_record);
    spp_platform.sdp_close(session);
}
