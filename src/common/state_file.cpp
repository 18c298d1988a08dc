/*
 * Vets a state file or the state directory by kind, owner and mode, and reads the file's text up
 * to a size cap. The file is opened first and judged through its descriptor, so the object checked
 * is the one read even if the path is replaced meanwhile; the directory is only looked at by path.
 * Both functions share the same ownership rule and turn a fault into a refusal with its reason,
 * while a missing path is reported as absent and leaves the reason unset.
 */
#include "common/state_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

state_file_status refuse(std::string* why, const std::string& reason) {
    *why = reason;
    return state_file_status::refused;
}

// What is wrong with an object of mode and owner `info` that the daemon would trust, or empty.
std::string ownership_fault(const struct stat& info) {
    if (info.st_uid != geteuid()) return "owned by another user (uid " + std::to_string(info.st_uid) + ")";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return "";
}

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

}  // namespace

state_file_status state_file_read(const std::string& path, std::size_t max_bytes, std::string* text,
                                  std::string* why) {
    text->clear();
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, O_NOFOLLOW makes a link
    // at the end of the path fail with ELOOP, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return state_file_status::absent;
        if (error == ELOOP) return refuse(why, "a link");
        return refuse(why, std::string("cannot open: ") + strerror(error));
    }
    struct stat info;
    std::string fault;
    if (fstat(fd, &info) != 0)
        fault = std::string("cannot stat: ") + strerror(errno);
    else if (!S_ISREG(info.st_mode))
        fault = kind_of(info.st_mode);
    else if (fault = ownership_fault(info); fault.empty() && static_cast<std::size_t>(info.st_size) > max_bytes)
        fault = "larger than " + std::to_string(max_bytes) + " bytes";
    char chunk[16384];
    // The cap is tested again before each append, so the text cannot pass `max_bytes`; a file of
    // exactly that size is accepted.
    while (fault.empty()) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            fault = std::string("cannot read: ") + strerror(errno);
        } else if (got == 0) {
            break;
        } else if (text->size() + static_cast<std::size_t>(got) > max_bytes) {
            fault = "larger than " + std::to_string(max_bytes) + " bytes";  // it grew while read
        } else {
            text->append(chunk, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    if (!fault.empty()) {
        // Chunks taken before a late fault are dropped, so a refusal comes without partial text.
        text->clear();
        return refuse(why, fault);
    }
    return state_file_status::read;
}

state_file_status state_dir_check(const std::string& path, std::string* why) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return state_file_status::absent;
        return refuse(why, std::string("cannot stat: ") + strerror(errno));
    }
    // lstat does not follow a link, so a link to a good directory is refused as "a link".
    if (!S_ISDIR(info.st_mode)) return refuse(why, S_ISREG(info.st_mode) ? "not a directory" : kind_of(info.st_mode));
    if (std::string fault = ownership_fault(info); !fault.empty()) return refuse(why, fault);
    return state_file_status::read;
}
