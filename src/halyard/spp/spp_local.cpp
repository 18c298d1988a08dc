// Serial Port Profile: the connection globals and their readers, the platform calls, and the
// client's connection to a peer's Serial Port record (see spp_link.h for the threads' rules).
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
#include "bus/remote_text.h"
#include "common/result_codes.h"
#include "events/daemon_events.h"
#include "spp/spp_link.h"

// Opens a client connection in steps: the address text is parsed, the peer's SDP records yield an
// RFCOMM channel, a socket is bound and connected, and a reader thread is started that publishes
// what arrives. Closing runs through the slots: socket and reader are taken out under spp_lock,
// the reader is cancelled and joined without the lock, and only then is the descriptor closed.
// Client and server connections share the reader code, and a role bit packed into the thread
// argument picks the slot. Socket creation, bind, connect and the SDP calls go through the
// replaceable spp_platform table.
int m_rfcomm_sk = -1;
int spp_write_stall_ms = 10000;
void (*spp_test_hook)(const char* point) = nullptr;

namespace {

// Declared ahead because start_reader_locked, which sits above the definition, needs it.
void* pack_reader_arg(int sk, bool server);

}  // namespace

namespace spp_link {

std::mutex spp_lock;

int m_client_sk = -1;
pthread_t m_client_thread_id = SPP_NO_THREAD;
int m_server_sk = -1;
pthread_t m_server_thread_id = SPP_NO_THREAD;
pthread_t m_rfcomm_thread_id = SPP_NO_THREAD;
// Raised under the lock when a connection is recorded, so the first client connection has serial
// 1. Socket number and serial together identify a connection.
unsigned client_serial = 0;
unsigned server_serial = 0;
bool record_registered = false;
uint32_t registered_handle = 0;

// The pointers tie the slot to the globals above, so both views change together. The cancel and
// join texts are used as formats with one error string; the last text is printed as plain data.
connection_slot client_slot{&m_client_sk, &m_client_thread_id, &client_serial,
                            "cancel client thread failed %s\n", "client thread exit failed %s\n",
                            "read n < 0, remote disconnect, close the m_client_sk\n"};
connection_slot server_slot{&m_server_sk, &m_server_thread_id, &server_serial,
                            "cancel server thread failed %s\n", "server thread exit failed %s\n",
                            "read n < 0, remote disconnect, close the m_server_sk\n"};

// Moves both values to the caller and leaves the slot free in the same step. An empty slot yields
// -1 and SPP_NO_THREAD, which the ending functions treat as nothing to do.
taken_connection take_locked(connection_slot& slot) {
    taken_connection taken{*slot.sk, *slot.thread};
    *slot.sk = -1;
    *slot.thread = SPP_NO_THREAD;
    return taken;
}

void give_back(connection_slot& slot, const taken_connection& taken) {
    std::lock_guard guard(spp_lock);
    if (*slot.sk == -1 && taken.sk != -1) *slot.sk = taken.sk;
    // When end_reader already joined the reader, taken.reader is SPP_NO_THREAD and this stores the
    // value that was there.
    if (!is_thread(*slot.thread)) *slot.thread = taken.reader;
}

bool end_reader(const connection_slot& slot, taken_connection& taken) {
    if (!is_thread(taken.reader)) return true;
    int rc = pthread_cancel(taken.reader);
    if (rc != 0) {
        g_print(slot.cancel_failed, g_strerror(rc));
        command_reason("the reader thread could not be cancelled: %s", g_strerror(rc));
        return false;
    }
    rc = pthread_join(taken.reader, nullptr);
    if (rc != 0) {
        g_print(slot.join_failed, g_strerror(rc));
        command_reason("the reader thread could not be joined: %s", g_strerror(rc));
        return false;
    }
    taken.reader = SPP_NO_THREAD;
    return true;
}

void report_errno(const char* message) {
    const int error = errno;
    g_printerr("%s: %s\n", message, g_strerror(error));
    // A command's failure, as it happened: its reason for a script (a no-op on other threads).
    command_reason("%s: %s", message, g_strerror(error));
    errno = error;
}

// Returns the pthread_create error number. On failure the slot's thread field is left as it was,
// and the socket stays with the caller's record of it.
int start_reader_locked(connection_slot& slot, int sk, bool server) {
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, read_thread, pack_reader_arg(sk, server));
    if (rc == 0) *slot.thread = thread;
    return rc;
}

void run_test_hook(const char* point) {
    if (spp_test_hook) spp_test_hook(point);
}

bool end_and_close(connection_slot& slot, taken_connection& taken) {
    if (!end_reader(slot, taken)) {
        give_back(slot, taken);
        return false;
    }
    if (taken.sk != -1) close(taken.sk);
    return true;
}

// Example: socket 7 with serial 3 is closed and the next connection gets number 7 with serial 4. A
// late call for 7 and 3 then returns here without touching the new connection.
void close_connection(connection_slot& slot, int sk, unsigned serial) {
    taken_connection taken;
    {
        std::lock_guard guard(spp_lock);
        if (*slot.sk != sk || *slot.serial != serial) return;
        taken = take_locked(slot);
    }
    end_and_close(slot, taken);
}

// Takes whatever the slot holds, without comparing serials; an empty slot counts as success.
bool close_any_connection(connection_slot& slot) {
    taken_connection taken;
    {
        std::lock_guard guard(spp_lock);
        taken = take_locked(slot);
    }
    return end_and_close(slot, taken);
}

void clear_stale_stack_poison() {
#if defined(__SANITIZE_ADDRESS__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    // The stack grows downwards, so everything between its low end and this frame belongs to calls
    // that have already ended. With the low end at 0x1000 and this frame at 0x5000, 0x4000 bytes
    // are cleared.
    const auto below_here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto bottom = reinterpret_cast<uintptr_t>(low);
    if (below_here > bottom) __asan_unpoison_memory_region(low, below_here - bottom);
#endif
}

void free_record(void* record) { sdp_record_free(static_cast<sdp_record_t*>(record)); }

void free_access_protos(sdp_list_t* protos) {
    for (sdp_list_t* entry = protos; entry; entry = entry->next)
        sdp_list_free(static_cast<sdp_list_t*>(entry->data), nullptr);
    sdp_list_free(protos, nullptr);
}

}  // namespace spp_link

using namespace spp_link;

namespace {

// Carries both values in the pointer itself, so there is nothing to free if the thread cannot
// start. Socket 7 becomes 15 for the server and 14 for the client; read_connection shifts right by
// one to get 7 back.
void* pack_reader_arg(int sk, bool server) {
    return reinterpret_cast<void*>((static_cast<intptr_t>(sk) << 1) | (server ? 1 : 0));
}

// Thread and socket are checked separately against the slot. If another thread has taken them,
// this reader stays joinable and leaves the descriptor open, because the taker joins it and then
// closes the socket.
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

// Gives -1 for anything that is not a hex digit, the terminating zero included.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void* read_connection(void* arg);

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
    // The peer address is written only for an accepted connection; on failure the caller's value
    // is unchanged.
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

// The entries are positional and must keep the member order of spp_platform_t.
const spp_platform_t spp_platform_default{
    rfcomm_socket_create, rfcomm_socket_bind, rfcomm_socket_connect, rfcomm_socket_accept,
    rfcomm_socket_write,  sdp_connect,        sdp_service_search_attr_req,
    sdp_device_record_register, sdp_device_record_unregister_binary, sdp_close, monotonic_clock,
};
spp_platform_t spp_platform = spp_platform_default;

// Copies all fields under one lock, so a socket and its reader are never seen half changed.
spp_state_t spp_state() {
    std::lock_guard guard(spp_lock);
    return {m_client_sk, m_client_thread_id, m_server_sk, m_server_thread_id, m_rfcomm_thread_id,
            record_registered};
}

// Reads six groups at fixed offsets 0, 3, 6 and so on to 15, without looking at the separators.
// The text needs its full 17 characters, which spp_connect checks first. A group ends at its first
// character that is no hex digit, so "A:" gives 10 and is written back as "0A".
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
    // Two hex digits per group keep each value at 255 or below, so the text is 17 characters and
    // the zero.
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

// Returns 0 with the channel of the first record that names a nonzero RFCOMM port, otherwise -1
// with the channel untouched.
int sdp_search_spp(sdp_session_t* sdp, uint8_t* channel) {
    if (!sdp) return -1;
    uuid_t serial_port;
    sdp_uuid16_create(&serial_port, SERIAL_PORT_SVCLASS_ID);
    sdp_list_t* search = sdp_list_append(nullptr, &serial_port);
    uint16_t protocol_list_id = SDP_ATTR_PROTO_DESC_LIST;
    sdp_list_t* attributes = sdp_list_append(nullptr, &protocol_list_id);
    sdp_list_t* records = nullptr;
    const int rc = spp_platform.sdp_search(sdp, search, SDP_ATTR_REQ_INDIVIDUAL, attributes, &records);
    // The list cells point at variables on this stack, so no free function is passed for their
    // data.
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
        // The library gives 0 when the protocol lists hold no RFCOMM entry, and the search then
        // moves on to the next record.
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
    // The local side is bound with channel 0; the peer's channel is used only in the connect.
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
    // Published before the reader exists, so no received data of this connection can be reported
    // ahead of its opening.
    events_spp_opened(false, dst);
    int rc;
    {
        // Socket, serial and reader id are recorded in one locked section, so no other thread
        // finds the new socket with the reader still unrecorded.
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
        command_reason("spp_connect: expected a device address like 00:11:22:33:44:55");
        return VELMAR_BLUETOOTH_PARAM_ERR;
    }
    int open_sk;
    {
        std::lock_guard guard(spp_lock);
        open_sk = m_client_sk;
    }
    if (open_sk != -1) {
        g_print("spp_connect: client connection %d is open, spp-disconnect it first\n", open_sk);
        command_reason("spp_connect: client connection %d is open, spp-disconnect it first", open_sk);
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }

    const bdaddr_t any = any_address();
    const bdaddr_t device = parse_to_bdaddr(address);
    sdp_session_t* session = spp_platform.sdp_open(&any, &device, SDP_RETRY_IF_BUSY);
    if (!session) {
        g_print("ERROR: Can't open Bluetooth connection\n");
        command_reason("ERROR: Can't open Bluetooth connection");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    uint8_t channel = 0;
    const int found = sdp_search_spp(session, &channel);
    spp_platform.sdp_close(session);
    if (found < 0) {
        g_print("ERROR: Unable to contact printer, queuing on next printer in class...\n");
        command_reason("ERROR: Unable to contact printer, queuing on next printer in class...");
        return VELMAR_BLUETOOTH_UNKNOW_ERR;
    }
    return spp_do_connect(&any, &device, channel) == 0 ? VELMAR_BLUETOOTH_SUCCESS : VELMAR_BLUETOOTH_UNKNOW_ERR;
}

__attribute__((no_sanitize_address)) void* read_thread(void* arg) {
    // Being a local object, the guard also runs when a cancellation unwinds this thread out of
    // read_connection.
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
    // The read is the only place spp-disconnect and the server cancel this thread: a reader
    // cancelled inside printf or while publishing an event would leave the event hub's wake-up
    // pending and unsent, and every watcher without events from then on.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    for (;;) {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        const ssize_t got = read(sk, buffer, sizeof buffer);
        // Kept across the cancel state call, so the EINTR test below sees the error of the read.
        const int error = errno;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        errno = error;
        if (got > 0) {
            // The text ends at the first zero byte; the peer chose the bytes, so they print escaped.
            const std::string text = escape_remote_text(buffer, strnlen(buffer, static_cast<size_t>(got)));
            printf("get %d str: %s\n", static_cast<int>(got), text.c_str());
            // Events get all the bytes while the printed text stops at a zero: five bytes "ab",
            // zero, "cd" print as "get 5 str: ab" but are published as five.
            events.received(buffer, static_cast<size_t>(got));
            memset(buffer, 0, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;  // 0 is the peer's orderly close: the connection is over, as on an error
    }
    // Published while this reader has not yet given up the socket. A cancelled reader leaves from
    // the read and does not get here.
    events.peer_closed();
    reader_finished(slot, sk);
    return nullptr;
}

}  // namespace

// Ends both readers before closing either socket, so a failure can still give both connections
// back. With nothing open it succeeds.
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
        // The client's reader is already joined here, so its socket goes back without a reader.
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

