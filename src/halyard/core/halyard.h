// The main loop and the command service of the halyard daemon.
#pragma once

#include <gio/gio.h>

#include "common/result_codes.h"

inline constexpr const char* HALYARD_SOCKET_PATH = "/tmp/bt_demo";
inline constexpr int HALYARD_REQUEST_MAX = 254;  // bytes read per request
inline constexpr int HALYARD_BUFFER_SIZE = 255;  // request work buffer and reply buffer
inline constexpr int HALYARD_MAX_ARGS = 10;
// Exit status of a start-up that could not set up the command socket.
inline constexpr int HALYARD_EXIT_NO_SOCKET = 2;

// Set once at start-up before the listener thread exists, then only read. The bus state is
// bus/bus_state.h.
extern GMainLoop* m_main_loop;
extern int m_listen_fd;

// A command handler: the argument words (command word excluded), null after the last one.
typedef int (*action_t)(int argc, char** argv);

struct cmds_t {
    const char* cmd;
    action_t action;
    const char* help;
};

// The command socket's table (common/command_table's rows with their handlers), ended by a row
// with an empty word.
extern const cmds_t* const cmds;

void usage();
void* listen_thread(void* arg);
void dispatch_command(int client_fd, char* data, int data_len);
// Splits the work copy of a request in place at blanks and NULs; `work[data_len]` must be NUL.
// Stores up to HALYARD_MAX_ARGS argument words and returns the command word, or null.
char* split_request(char* work, int data_len, char** argv, int* argc);
int send_back_cmd_result(int client_fd, const char* str, const char* err_str);
// Returns true when the connected peer may run commands (root or the daemon's own user).
bool peer_is_trusted(int client_fd);

// Start-up and termination.
// Creates the command socket and takes HALYARD_SOCKET_PATH for it; -1 when the daemon must not
// run (the path is in use by a running daemon, or cannot be taken), after printing why.
int init();
// The same at another path, for tests; the path must stay valid.
int init_socket_at(const char* path);
// Removes the socket file only while it is still the one init() put there: 0 when removed, 1
// when there is none of ours (left alone), -1 with errno when the removal failed.
int release_command_socket();
int start_listener();
void init_sig();
void sig_term(int sig);
// The reply of BlueZ's GetManagedObjects at start-up (null when the call failed). One reply
// serves both the adapter lookup and the start-up scan of the registry.
GVariant* get_managed_objects(GDBusConnection* con);
// Stores the path of the first adapter in that reply in m_adapter, then prints its
// "Controller" line; false when the reply names no adapter.
bool find_adapter(GVariant* managed_objects);
