// Serial Port Profile server: the RFCOMM listening socket on channel 1, the accept thread that
// records each connection (a newer one replaces the older), and the server's start and stop.
#include "spp/spp.h"

#include <algorithm>
#include <bluetooth/rfcomm.h>
#include <cerrno>
#include <ctime>
#include <glib.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "api/api_reply.h"
#include "common/result_codes.h"
#include "events/daemon_events.h"
#include "spp/spp_link.h"

using namespace spp_link;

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

int spp_server(int, char**) {
    {
        std::lock_guard guard(spp_lock);
        if (is_thread(m_rfcomm_thread_id)) {
            g_print("spp_server has started, do not restart\n");
            command_reason("spp_server has started, do not restart");
            return VELMAR_BLUETOOTH_UNKNOW_ERR;
        }
    }
    if (m_rfcomm_sk < 0) {
        g_print("spp_server: no RFCOMM listening socket (m_rfcomm_sk -1), server not started\n");
        command_reason("spp_server: no RFCOMM listening socket (m_rfcomm_sk -1), server not started");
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
        command_reason("start_read: pthread_create (%s)", g_strerror(rc));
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
            command_reason("cancel rfcomm thread failed: %s", g_strerror(rc));
            std::lock_guard guard(spp_lock);
            if (!is_thread(m_rfcomm_thread_id)) m_rfcomm_thread_id = accept_thread;
            return VELMAR_BLUETOOTH_UNKNOW_ERR;
        }
        rc = pthread_join(accept_thread, nullptr);
        if (rc != 0) {
            g_print("client rfcomm exit failed %s\n", g_strerror(rc));
            command_reason("client rfcomm exit failed %s", g_strerror(rc));
            return VELMAR_BLUETOOTH_UNKNOW_ERR;
        }
    }

    return close_any_connection(server_slot) ? VELMAR_BLUETOOTH_SUCCESS : VELMAR_BLUETOOTH_UNKNOW_ERR;
}
