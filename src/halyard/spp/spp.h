// Serial Port Profile over RFCOMM: client and server connections, the SDP record, file transfer.
#pragma once

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <string>
#include <vector>
#include <sys/types.h>

#include "bus/reregistration.h"

// -1 stands for "no thread" in the thread-id globals, as it does for "no socket".
inline const pthread_t SPP_NO_THREAD = static_cast<pthread_t>(-1);
inline constexpr int SPP_BUFFER_SIZE = 2048;
inline constexpr uint8_t SPP_RFCOMM_CHANNEL = 1;
inline constexpr uint32_t SPP_NEW_RECORD_HANDLE = 0xFFFFFFFF;

// The listening RFCOMM socket, opened once at start-up; written only before the listener runs.
extern int m_rfcomm_sk;

// Command handlers (rows of the command table).
int spp_connect(int argc, char** argv);
int spp_send(int argc, char** argv);
int spp_disconnect(int argc, char** argv);
int spp_server(int argc, char** argv);
int spp_serverstop(int argc, char** argv);

// Start-up: creates, binds and listens on m_rfcomm_sk; failures leave it at -1.
void rfcomm_bind();
// Re-registration with a new owner of "org.bluez" (bus/reregistration.h): the record again
// with the local SDP server while the server runs.
reregistration spp_record_reregister();
// Start-up, before the main loop runs: adds the record's step.
void spp_record_reregistration_subscribe();

// Internal steps, declared for the unit tests.
bdaddr_t parse_to_bdaddr(const char* arg);
void spp_print_time(const char* tag);
int sdp_search_spp(sdp_session_t* sdp, uint8_t* channel);
int spp_do_connect(const bdaddr_t* src, const bdaddr_t* dst, uint8_t channel);
// Builds the Serial Port service record; the caller owns it (sdp_record_free).
sdp_record_t* spp_build_record(uint32_t handle);
int sdp_add_spp(sdp_session_t* session, uint32_t handle);
void del_sdp_spp();

// ---- the Serial Port record and its state file ----
// The handle of the record this daemon registered is kept in a small file, so that a run that
// was killed without SIGTERM does not leave records piling up: the next "spp-server" removes the
// record named there, but only while the local SDP server holds it with this daemon's attributes.
// The directory is $HALYARD_RUNTIME_DIR, or /run/halyard when that is unset or empty.
std::string spp_state_file_path();
// The handles in the file, one per line (more than one only while a stale record could not be
// removed); lines that do not hold a handle of an added record are skipped.
std::vector<uint32_t> spp_state_file_read();
// Writes the handles (creating the directory when missing), or removes the file when there are
// none; false (with a message) when that fails.
bool spp_state_file_write(const std::vector<uint32_t>& handles);
// True when `record` carries exactly the attributes spp_build_record makes (its handle aside).
bool spp_record_is_ours(const sdp_record_t* record);
// Unregisters each record named in the state file that `session`'s SDP server still holds with
// our attributes; the file keeps only the handles whose unregistration failed.
void spp_remove_stale_records(sdp_session_t* session);
inline constexpr int SPP_RECORD_NO_SESSION = -1;
inline constexpr int SPP_RECORD_REFUSED = 0;
inline constexpr int SPP_RECORD_REGISTERED = 1;
// (Re)registers the Serial Port record with the local SDP server: removes a stale one first, then
// registers a new one and records its handle in the state file. Prints "sdp connect failed" when
// no session opens, and sdp_add_spp's lines otherwise.
int spp_register_record();
void* read_thread(void* arg);
void* rfcomm_listen(void* arg);
// Ends a server-side connection that the accept thread has taken out of m_server_sk together
// with its reader: shuts the link down at once (a transfer to it fails), cancels and joins the
// reader, then closes the socket. False (the socket stays open) when the reader cannot be ended.
bool close_old_server_socket(int server_old_sk, pthread_t reader);

// A write that makes no progress for this long fails with ETIMEDOUT (10 s; tests shorten it).
extern int spp_write_stall_ms;

// Test seam: when set, called with a point's name at fixed points of the SPP code, so that a
// test can act inside a window that is otherwise too short to hit. Null in the daemon.
//   "replace"    accept thread: the replaced connection and its reader have been taken out and
//                the new connection recorded; the old reader is not ended yet.
//   "block-sent" spp-send: a block of the file has been written.
extern void (*spp_test_hook)(const char* point);

// A consistent copy of the four connection globals and the accept thread id (they are
// guarded by the module's lock; read them only through this).
struct spp_state_t {
    int client_sk;
    pthread_t client_thread;
    int server_sk;
    pthread_t server_thread;
    pthread_t rfcomm_thread;
    bool record_registered;
};
spp_state_t spp_state();

// The platform calls that RFCOMM and SDP go through. Production uses the defaults (the kernel's
// Bluetooth sockets and libbluetooth); the unit tests put stand-ins on AF_UNIX sockets here.
struct spp_platform_t {
    int (*create_socket)();
    int (*bind_socket)(int sk, const bdaddr_t* address, uint8_t channel);
    int (*connect_socket)(int sk, const bdaddr_t* address, uint8_t channel);
    // Returns the accepted socket and stores the peer's address, or -1 with errno set.
    int (*accept_socket)(int listen_sk, bdaddr_t* peer);
    ssize_t (*write_socket)(int sk, const void* data, size_t length);
    sdp_session_t* (*sdp_open)(const bdaddr_t* src, const bdaddr_t* dst, uint32_t flags);
    int (*sdp_search)(sdp_session_t* session, const sdp_list_t* search, sdp_attrreq_type_t type,
                      const sdp_list_t* attributes, sdp_list_t** records);
    int (*sdp_register)(sdp_session_t* session, bdaddr_t* device, sdp_record_t* record, uint8_t flags);
    int (*sdp_unregister)(sdp_session_t* session, bdaddr_t* device, uint32_t handle);
    int (*sdp_close)(sdp_session_t* session);
    int (*monotonic_now)(timespec* now);
};
extern spp_platform_t spp_platform;
extern const spp_platform_t spp_platform_default;
