#include "common/peer_trust.h"

#include <sys/socket.h>
#include <unistd.h>

bool uid_is_trusted(uid_t uid) { return uid == 0 || uid == getuid(); }

bool socket_peer_uid(int fd, uid_t* uid) {
    ucred peer = {};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) < 0) return false;
    *uid = peer.uid;
    return true;
}

bool socket_peer_is_trusted(int fd) {
    uid_t uid = 0;
    return socket_peer_uid(fd, &uid) && uid_is_trusted(uid);
}
