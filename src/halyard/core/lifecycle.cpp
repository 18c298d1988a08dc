// The main loop, termination handling and the adapter lookup of start-up.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "api/api_service.h"
#include "bus/bus.h"
#include "bus/bus_state.h"
#include "bus/remote_text.h"
#include "core/adapter_choice.h"
#include "core/halyard.h"
#include "spp/spp.h"

// Sanitizer builds check for leaks on the way out: _exit skips LeakSanitizer's own check.
#if defined(__SANITIZE_ADDRESS__)
#define HALYARD_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALYARD_LEAK_CHECK 1
#endif
#endif
#ifdef HALYARD_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

GMainLoop* m_main_loop = nullptr;

namespace {

// The signal handler only writes here; the termination thread does the work.
int termination_pipe[2] = {-1, -1};

void on_termination_signal(int sig) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    const int saved_errno = errno;
    [[maybe_unused]] ssize_t ignored = write(termination_pipe[1], &byte, 1);
    errno = saved_errno;
}

void* termination_thread(void*) {
    unsigned char sig = 0;
    ssize_t got;
    do {
        got = read(termination_pipe[0], &sig, 1);
    } while (got < 0 && errno == EINTR);
    sig_term(sig);
    return nullptr;
}

}  // namespace

void init_sig() {
    // A write to a peer that has gone must fail with EPIPE, not end the daemon.
    signal(SIGPIPE, SIG_IGN);

    if (pipe2(termination_pipe, O_CLOEXEC) < 0) {
        g_print("init_sig: pipe (%s)\n", g_strerror(errno));
        return;
    }
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, termination_thread, nullptr);
    if (rc != 0) {
        g_print("init_sig: pthread_create (%s)\n", g_strerror(rc));
        return;
    }
    pthread_detach(thread);

    struct sigaction action = {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked calls see EINTR
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void sig_term(int) {
    g_print("halyard EXIT\n");
    // Only our own socket: a path that start-up did not take belongs to someone else.
    if (release_command_socket() < 0)
        g_print("remove file: %s failed %s\n", HALYARD_SOCKET_PATH, g_strerror(errno));
    api_service_remove_socket();
    spp_serverstop(0, nullptr);
    fflush(stdout);
    fflush(stderr);
#ifdef HALYARD_LEAK_CHECK
    // Everything still in use is reachable from the globals and the other threads' stacks,
    // so what this reports was lost. The report goes to standard error; the status stays 1.
    __lsan_do_recoverable_leak_check();
#endif
    // Other threads may be inside a bus call or a command: leave without running static
    // destructors under them.
    _exit(1);
}

GVariant* get_managed_objects(GDBusConnection* con) {
    return bluez_call(con, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                      nullptr);
}

bool find_adapter(GVariant* reply) {
    if (!reply || !variant_has_type(reply, "(a{oa{sa{sv}}})", "GetManagedObjects reply"))
        return false;

    const bool walked_to_the_end = for_each_managed_interface(
        reply, [](const gchar* path, const gchar* interface, GVariant* properties) {
            if (g_strcmp0(interface, "org.bluez.Adapter1") != 0) return true;
            if (!adapter_choice_matches(path, properties)) return true;
            g_autofree gchar* address = vardict_dup_string(properties, "Address");
            g_autofree gchar* name = vardict_dup_string(properties, "Name");
            // Stored before the line: whoever acts on seeing it finds the adapter known.
            g_free(m_adapter.exchange(g_strdup(path)));
            g_print("Controller %s %s\n", remote_text_or_unknown(address).c_str(),
                    remote_text_or_unknown(name).c_str());
            return false;  // the first adapter (that --adapter names) is the one
        });
    return !walked_to_the_end;
}
