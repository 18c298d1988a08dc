// Who may be on the other end of a local socket: root or this process's own user. The clients
// check the server before they send a request (anyone can bind a socket in /tmp), the daemon
// checks its clients before it runs one.
#pragma once

#include <sys/types.h>

// True for root and for the user this process runs as.
bool uid_is_trusted(uid_t uid);

// The user of the process at the other end of the connected socket `fd`; false (errno set)
// when the kernel does not say.
bool socket_peer_uid(int fd, uid_t* uid);

// True when the other end of `fd` is a process of a trusted user.
bool socket_peer_is_trusted(int fd);
