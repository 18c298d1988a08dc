// halyard: start-up in a fixed order, then the main loop for the rest of the process's life.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "advertising/gatt_advertise.h"
#include "agent/agent.h"
#include "api/api_agent.h"
#include "api/api_gatt_reply.h"
#include "api/api_service.h"
#include "api/api_watch.h"
#include "board/board.h"
#include "board/board_file.h"
#include "board/board_values.h"
#include "bus/bus.h"
#include "bus/bus_state.h"
#include "bus/memory_return.h"
#include "bus/object_copy.h"
#include "bus/registry.h"
#include "common/json_reader.h"
#include "core/adapter_choice.h"
#include "core/halyard.h"
#include "core/reregister.h"
#include "decoding/advert_decoded.h"
#include "device/connection_slots.h"
#include "events/daemon_events.h"
#include "gatt_client/services_resolved.h"
#include "gatt_server/gatt_file.h"
#include "gatt_server/gatt_server.h"
#include "keeper/keeper.h"
#include "keeper/kept_store.h"
#include "spp/spp.h"

namespace {

[[noreturn]] void exit_now(int status) {
    // The listener thread is already running: end without static destructors under it.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

// GLib before 2.76 serves its small blocks (list links, hash tables, sources) from a slice
// allocator that keeps freed blocks in caches of its own: after a crowd of nearby devices has
// come and gone the daemon would stay the crowd's size. The allocator takes its settings when it
// serves its first block, which GObject's own start does before main(); the executable's
// pre-initialisation runs before any library's, so plain malloc is chosen there, without a
// second start. A G_SLICE set by the caller is kept. Nothing here may call the C library, whose
// start (and a sanitizer's) comes later.
void use_plain_malloc_for_glib(int, char**, char** envp) {
    if (glib_check_version(2, 76, 0) == nullptr) return;
    static constexpr char name[] = "G_SLICE=";
    for (char** entry = envp; entry && *entry; ++entry) {
        size_t i = 0;
        while (name[i] != '\0' && (*entry)[i] == name[i]) ++i;
        if (name[i] == '\0') return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}
[[gnu::used, gnu::section(".preinit_array")]] void (*const plain_malloc_for_glib)(int, char**, char**) =
    use_plain_malloc_for_glib;

struct daemon_options {
    std::string api_socket = API_SOCKET_DEFAULT;
    std::string gatt_file;   // empty: the demonstration service and advertisement
    bool check_only = false;  // --check-gatt-file: check, print, end
    std::string agent_file;   // empty: the built-in policy
    bool check_agent_only = false;  // --check-agent-file: check, print, end
    std::string board_file;   // empty: no board file
    bool check_board_only = false;  // --check-board-file: check, print, end
    bool agent = true;
    std::string state_dir = KEEP_STATE_DIR_DEFAULT;  // the kept devices
    std::string keys_file;    // empty: no BTHome keys
};

// The value of "--NAME VALUE" or "--NAME=VALUE" at argv[*i]; null when argv[*i] is not NAME.
const char* option_value(int argc, char** argv, int* i, const char* name) {
    const size_t length = strlen(name);
    if (strcmp(argv[*i], name) == 0) return *i + 1 < argc ? argv[++*i] : nullptr;
    if (strncmp(argv[*i], name, length) == 0 && argv[*i][length] == '=') return argv[*i] + length + 1;
    return nullptr;
}

// Returns false on anything but the options below.
bool parse_options(int argc, char** argv, daemon_options* options) {
    for (int i = 1; i < argc; ++i) {
        if (const char* v = option_value(argc, argv, &i, "--api-socket")) {
            options->api_socket = v;
        } else if (const char* v = option_value(argc, argv, &i, "--gatt-file")) {
            options->gatt_file = v;
        } else if (const char* v = option_value(argc, argv, &i, "--state-dir"); v && *v) {
            options->state_dir = v;
        } else if (const char* v = option_value(argc, argv, &i, "--adapter")) {
            if (!adapter_choice_set(v)) {
                fprintf(stderr, "halyard: --adapter takes hciN or an adapter's address, not %s\n", v);
                return false;
            }
        } else if (const char* v = option_value(argc, argv, &i, "--check-gatt-file")) {
            options->gatt_file = v;
            options->check_only = true;
        } else if (const char* v = option_value(argc, argv, &i, "--agent-file")) {
            options->agent_file = v;
        } else if (const char* v = option_value(argc, argv, &i, "--check-agent-file")) {
            options->agent_file = v;
            options->check_agent_only = true;
        } else if (const char* v = option_value(argc, argv, &i, "--keys")) {
            options->keys_file = v;
        } else if (const char* v = option_value(argc, argv, &i, "--board-file")) {
            options->board_file = v;
        } else if (const char* v = option_value(argc, argv, &i, "--check-board-file")) {
            options->board_file = v;
            options->check_board_only = true;
        } else if (const char* v = option_value(argc, argv, &i, "--max-connections")) {
            char* end = nullptr;
            const long bound = strtol(v, &end, 10);
            if (!*v || *end || bound < 0 || bound > 1000) {
                fprintf(stderr, "halyard: --max-connections takes a number from 0 (no bound) to 1000, not %s\n", v);
                return false;
            }
            connection_slots_set_bound(static_cast<int>(bound));
        } else if (strcmp(argv[i], "--no-agent") == 0) {
            options->agent = false;
        } else {
            fprintf(stderr,
                    "usage: halyard [--api-socket PATH] [--gatt-file PATH] [--agent-file PATH] [--no-agent]\n"
                    "       [--state-dir DIR] [--adapter hciN|ADDRESS] [--keys FILE]\n"
                    "       [--board-file PATH] [--max-connections N]\n"
                    "       halyard --check-board-file PATH\n"
                    "       halyard --check-gatt-file PATH\n"
                    "       halyard --check-agent-file PATH\n");
            return false;
        }
    }
    return true;
}

// Reads the GATT file before anything starts: a bad file ends the daemon with every error
// listed and status 2, so that no half of a peripheral ever goes up.
int load_gatt_file(const daemon_options& options) {
    gatt_file_tree tree;
    std::vector<gatt_file_error> errors;
    if (!gatt_file_load(options.gatt_file.c_str(), &tree, &errors)) {
        json_faults_print(options.gatt_file.c_str(), errors, stderr);
        return 2;
    }
    if (options.check_only) {
        gatt_file_print(tree, stdout);
        printf("%s: ok\n", options.gatt_file.c_str());
        return 0;
    }
    gatt_file_set_active(std::move(tree));
    return -1;
}

// The agent's policy, from the file when one is given; a bad file is refused whole, with every
// error listed. Returns -1 to go on, else the exit status.
int configure_agent(const daemon_options& options) {
    agent_policy policy;
    if (!options.agent_file.empty()) {
        std::vector<json_fault> errors;
        if (!agent_policy_load(options.agent_file.c_str(), &policy, &errors)) {
            json_faults_print(options.agent_file.c_str(), errors, stderr);
            return 2;
        }
    }
    if (options.check_agent_only) {
        agent_policy_print(policy, stdout);
        printf("%s: ok\n", options.agent_file.c_str());
        return 0;
    }
    agent_configure(policy, options.agent);
    return -1;
}

// The board file, read whole before anything starts: a bad one ends the daemon with every
// fault listed and status 2. Returns -1 to go on, else the exit status.
int load_board_file(const daemon_options& options) {
    board_file board;
    std::vector<json_fault> faults;
    if (!board_file_load(options.board_file.c_str(), &board, &faults)) {
        json_faults_print(options.board_file.c_str(), faults, stderr);
        return 2;
    }
    if (options.check_board_only) {
        board_file_print(board, stdout);
        printf("%s: ok\n", options.board_file.c_str());
        return 0;
    }
    if (!board_configure(options.board_file, std::move(board), !options.gatt_file.empty(),
                         !options.agent_file.empty()))
        return 2;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    daemon_options options;
    if (!parse_options(argc, argv, &options)) return 2;
    if (!options.gatt_file.empty()) {
        if (const int status = load_gatt_file(options); status >= 0) return status;
    }
    if (options.check_board_only) return load_board_file(options);
    if (const int status = configure_agent(options); status >= 0) return status;
    if (!options.board_file.empty()) {
        if (const int status = load_board_file(options); status >= 0) return status;
    }
    // A state directory that is something else is a fault of the configuration: the daemon
    // would run without ever keeping a device.
    if (struct stat state; stat(options.state_dir.c_str(), &state) == 0 && !S_ISDIR(state.st_mode)) {
        fprintf(stderr, "halyard: --state-dir %s is not a directory\n", options.state_dir.c_str());
        return 2;
    }
    // The keys of encrypted BTHome devices; a bad file is refused, as the other files are.
    if (std::vector<json_fault> faults; !options.keys_file.empty() && !advert_keys_load(options.keys_file.c_str(), &faults)) {
        json_faults_print(options.keys_file.c_str(), faults, stderr);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    memory_return_setup();
    init_sig();

    g_autoptr(GError) error = nullptr;
    m_connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!m_connection) {
        g_print("get connection failed %s\n", error ? error->message : "");
        return 1;
    }
    serv_unique_name = g_strdup(g_dbus_connection_get_unique_name(m_connection));
    g_print("service unique name: %s\n", serv_unique_name);
    // In this order at each change of BlueZ's owner: the object copy drops the old owner's
    // objects and asks the new one for its own, the events tell of it, the registry drops the
    // old owner's objects and asks the new one for its own, re-registration starts with it.
    object_copy_subscribe(m_connection);  // before the events, which read it
    events_subscribe();
    bluez_owner_subscribe(registry_owner_changed);
    // The steps in the order of start-up: the application, the advertisement, the SDP record,
    // the agent.
    gatt_application_reregistration_subscribe();
    gatt_advertisement_reregistration_subscribe();
    spp_record_reregistration_subscribe();
    agent_reregistration_subscribe();
    reregister_subscribe();
    keeper_subscribe();
    board_subscribe();
    services_resolved_subscribe();
    bluez_owner_watch(m_connection);

    m_main_loop = g_main_loop_new(nullptr, FALSE);
    const guint i_add = g_dbus_connection_signal_subscribe(
        m_connection, nullptr, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", nullptr,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, interface_add, m_main_loop, nullptr);
    const guint i_remove = g_dbus_connection_signal_subscribe(
        m_connection, nullptr, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", nullptr,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, interface_remove, m_main_loop, nullptr);
    // Before the objects are read, as the two above: a change BlueZ signals after its reply is
    // then taken (in the main loop, after start-up), not lost.
    const guint adapter_res = g_dbus_connection_signal_subscribe(
        m_connection, BLUEZ_BUS_NAME, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, adapter_property_changed, nullptr, nullptr);

    // Without the command socket nobody can reach the daemon: end, so that the service manager
    // sees the failure instead of a daemon running on unreachable.
    if (init() < 0) exit_now(HALYARD_EXIT_NO_SOCKET);
    rfcomm_bind();
    start_listener();
    api_watch_register();
    api_agent_register();
    api_gatt_reply_register();
    keeper_load(options.state_dir);
    if (!options.board_file.empty()) board_values_open(options.state_dir);
    api_service_start(options.api_socket);

    bool adapter_found = false;
    {
        // With many objects BlueZ's reply is the larger part of start-up: ask for it once, and
        // release it once the scan has copied what it keeps.
        g_autoptr(GVariant) managed_objects = get_managed_objects(m_connection);
        adapter_found = find_adapter(managed_objects);
        // The adapter --adapter names is waited for, never replaced by another; without a name
        // the daemon cannot run without one.
        if (!adapter_found && (adapter_choice().empty() || !managed_objects)) {
            g_print("error, find adapter is NULL\n");
            exit_now(1);
        }
        get_device_info(managed_objects);
        object_copy_fill(managed_objects);
        events_objects_scanned(managed_objects);
        services_resolved_scanned(managed_objects);
        keeper_objects_scanned(managed_objects);
    }
    agent_start(m_connection);
    // Found: start-up has done for this owner what re-registration would. Not found: the
    // owner's announcement of the adapter starts a pass that takes it.
    if (adapter_found)
        reregister_owner_at_start(bluez_owner());
    else
        adapter_choice_report_missing(bluez_owner());
    keeper_start(m_connection);
    if (!options.board_file.empty()) board_start(m_connection);

    g_main_loop_run(m_main_loop);

    g_dbus_connection_signal_unsubscribe(m_connection, i_add);
    g_dbus_connection_signal_unsubscribe(m_connection, i_remove);
    g_dbus_connection_signal_unsubscribe(m_connection, adapter_res);
    if (gatt_services_exist()) gatt_service_unregister(m_connection);
    g_clear_object(&m_connection);
    g_clear_pointer(&serv_unique_name, g_free);
    g_free(m_adapter.exchange(nullptr));
    m_devlist.clear();
    m_gatt_servlist.clear();
    m_gatt_charlist.clear();
    m_gatt_desclist.clear();
    m_active_device = path_ref();
    close(m_listen_fd);
    return 0;
}
