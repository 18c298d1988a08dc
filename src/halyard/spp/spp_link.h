// What the Serial Port sources share: the connection globals, guarded by spp_lock, the slots
// that pair a connection's socket with its reader, and the steps that take, end and close them.
//
// Threads: the listener thread runs the commands, each connection has a reader, and the server
// has an accept thread. A socket and the reader serving it are always taken out of the globals
// together, under the lock; whoever takes them cancels and joins the reader (never while holding
// the lock, since a reader that ends by itself takes it) and only then closes the socket. A
// reader that ends by itself releases its own thread and socket only while they are still
// recorded as its own.
#pragma once

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "spp/spp.h"

namespace spp_link {

extern std::mutex spp_lock;

extern int m_client_sk;
extern pthread_t m_client_thread_id;
extern int m_server_sk;
extern pthread_t m_server_thread_id;
extern pthread_t m_rfcomm_thread_id;
// Counts the connections ever recorded per role, so a socket number that was closed and
// handed out again is not taken for the connection it used to be.
extern unsigned client_serial;
extern unsigned server_serial;
// The record this daemon registered in the local SDP server; nobody else's is removed.
extern bool record_registered;
extern uint32_t registered_handle;

struct connection_slot {
    int* sk;
    pthread_t* thread;
    unsigned* serial;
    const char* cancel_failed;
    const char* join_failed;
    const char* remote_gone;
};

extern connection_slot client_slot;
extern connection_slot server_slot;

struct taken_connection {
    int sk = -1;
    pthread_t reader = SPP_NO_THREAD;
};

inline bool is_thread(pthread_t thread) { return !pthread_equal(thread, SPP_NO_THREAD); }

// Caller holds spp_lock.
taken_connection take_locked(connection_slot& slot);
// Puts back what could not be ended, unless a newer connection has taken the slot meanwhile.
void give_back(connection_slot& slot, const taken_connection& taken);
// Cancels the taken reader and waits for its end; false (with the message) when that fails.
bool end_reader(const connection_slot& slot, taken_connection& taken);
// Ends the reader of what was taken out of `slot` and closes its socket; when the reader cannot
// be ended, puts both back and returns false (the end_reader message is printed).
bool end_and_close(connection_slot& slot, taken_connection& taken);
// Ends the reader of a connection and closes it, if it is still the one recorded.
void close_connection(connection_slot& slot, int sk, unsigned serial);
bool close_any_connection(connection_slot& slot);
// Called with spp_lock held; the new reader waits for the lock before it can end, so its id
// is recorded before it looks for it.
int start_reader_locked(connection_slot& slot, int sk, bool server);

// "message: system error text" on standard error, for the current errno.
void report_errno(const char* message);
void run_test_hook(const char* point);

// AddressSanitizer leaves the shadow of the frames that a cancellation unwinds poisoned, and the
// thread's own teardown then runs on that part of the stack. Thread entry points clear it on the
// way out (they are not instrumented themselves, so their own frame carries no poison).
void clear_stale_stack_poison();

struct stack_poison_guard {
    stack_poison_guard() = default;
    stack_poison_guard(const stack_poison_guard&) = delete;
    stack_poison_guard& operator=(const stack_poison_guard&) = delete;
    ~stack_poison_guard() { clear_stale_stack_poison(); }
};

constexpr bdaddr_t any_address() { return bdaddr_t{{0, 0, 0, 0, 0, 0}}; }
constexpr bdaddr_t local_sdp_address() { return bdaddr_t{{0, 0, 0, 0xff, 0xff, 0xff}}; }

void free_record(void* record);
// The protocol lists point into their record: only the list cells are freed.
void free_access_protos(sdp_list_t* protos);

}  // namespace spp_link
