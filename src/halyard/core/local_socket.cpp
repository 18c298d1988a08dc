// Taking a fixed socket path in a shared directory without a moment in which another user can
// take it, and giving it up only while it is still ours.
#include "core/local_socket.h"
#include "common/peer_trust.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool fill_address(sockaddr_un& address, const char* path) {
    address = {};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) return false;
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    return true;
}


// "<dir>/.<name>.<16 random hex digits>": beside the path, so that rename() stays in one
// file system; unguessable, so that nobody can plant it beforehand.
bool temporary_name(const char* path, char* out, size_t size) {
    const std::string full(path);
    const size_t slash = full.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : full.substr(0, slash);
    const std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
    char digits[2 * sizeof random + 1];
    for (size_t i = 0; i < sizeof random; ++i) snprintf(digits + 2 * i, 3, "%02x", random[i]);
    const int written = snprintf(out, size, "%s/.%s.%s", dir.c_str(), base.c_str(), digits);
    if (written < 0 || static_cast<size_t>(written) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

}  // namespace

bool local_socket_in_use(const char* path) {
    struct stat st;
    if (lstat(path, &st) < 0 || !S_ISSOCK(st.st_mode)) return false;
    sockaddr_un address;
    if (!fill_address(address, path)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool in_use = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        in_use = socket_peer_is_trusted(fd);
    } else if (errno == EAGAIN) {
        // A listener with a full queue (busy with a command): the file's owner is the server's.
        in_use = uid_is_trusted(st.st_uid);
    }
    close(fd);
    return in_use;
}

local_socket_claim local_socket_take(int fd, const char* path, mode_t mode) {
    local_socket_claim claim;
    if (local_socket_in_use(path)) {
        claim.status = LOCAL_SOCKET_IN_USE;
        return claim;
    }
    sockaddr_un address;
    if (!fill_address(address, path)) {
        claim.error = ENAMETOOLONG;
        return claim;
    }
    // A name that exists already (chance, or planted) only costs another try.
    constexpr int ATTEMPTS = 16;
    for (int attempt = 0;; ++attempt) {
        if (!temporary_name(path, claim.temporary, sizeof claim.temporary) ||
            !fill_address(address, claim.temporary)) {
            claim.error = errno;
            return claim;
        }
        const mode_t previous_mask = umask(~mode & 0777);
        const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const int bind_errno = errno;
        umask(previous_mask);
        if (bound == 0) break;
        if (bind_errno != EADDRINUSE || attempt + 1 == ATTEMPTS) {
            claim.error = bind_errno;
            return claim;
        }
    }
    struct stat st;
    if (lstat(claim.temporary, &st) < 0) {
        claim.error = errno;
        unlink(claim.temporary);
        return claim;
    }
    if (rename(claim.temporary, path) < 0) {
        claim.status = LOCAL_SOCKET_REPLACE_FAILED;
        claim.error = errno;
        unlink(claim.temporary);
        return claim;
    }
    claim.status = LOCAL_SOCKET_TAKEN;
    claim.dev = st.st_dev;
    claim.ino = st.st_ino;
    return claim;
}

int local_socket_release(const char* path, const local_socket_claim& claim) {
    if (claim.status != LOCAL_SOCKET_TAKEN) return 1;
    struct stat st;
    if (lstat(path, &st) < 0) return -1;
    if (!S_ISSOCK(st.st_mode) || st.st_dev != claim.dev || st.st_ino != claim.ino) return 1;
    return unlink(path);
}
