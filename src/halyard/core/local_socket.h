// Listening local sockets at fixed paths in a shared, world-writable directory such as /tmp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

enum local_socket_status {
    LOCAL_SOCKET_TAKEN,           // the socket is bound at the path
    LOCAL_SOCKET_IN_USE,          // a server of root or of this user answers there; left alone
    LOCAL_SOCKET_BIND_FAILED,     // the temporary name could not be bound
    LOCAL_SOCKET_REPLACE_FAILED,  // the path could not be replaced (a directory, not ours to replace)
};

struct local_socket_claim {
    local_socket_status status = LOCAL_SOCKET_BIND_FAILED;
    int error = 0;                                    // errno of the failed step
    char temporary[sizeof(sockaddr_un::sun_path)] = {};  // the name bound before the rename
    dev_t dev = 0;                                    // the socket file at the path, once taken
    ino_t ino = 0;
};

// True when a server running as root or as this process's user accepts connections at `path`.
// A symlink there is not followed, and nothing is sent.
bool local_socket_in_use(const char* path);

// Binds the unbound AF_UNIX socket `fd` at `path` with the permission bits `mode`, so that no
// one else can take the path meanwhile: it binds a fresh name in the same directory and renames
// it onto `path`. That replaces, atomically, a file, FIFO, socket or symlink there (the link
// itself, never what it points to). A path that is in use (local_socket_in_use) is left alone.
// Prints nothing; on failure the temporary name is removed again. The umask is changed for the
// moment of the bind: call it while no other thread creates files.
local_socket_claim local_socket_take(int fd, const char* path, mode_t mode);

// Removes `path` only when it still is the socket file that `claim` put there. Returns 0 when
// it was removed, 1 when the path holds something else (left alone), -1 with errno on failure.
int local_socket_release(const char* path, const local_socket_claim& claim);
