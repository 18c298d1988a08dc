// The daemon's state files and their directory, as found on disk. A state file is read under
// the daemon's own authority, so whatever another user could have planted at its path (a FIFO
// that blocks the reader, a link to a device that never ends, a file someone else may rewrite)
// is refused before a byte of it is taken.
#pragma once

#include <cstddef>
#include <string>

enum class state_file_status {
    read,     // the text was read
    absent,   // nothing at the path
    refused,  // something is there that is not ours to read: `why` says what
};

// Takes only a regular file of the effective user, not a link, that neither group nor others
// may write, of at most `max_bytes`. It is opened without blocking and without following a
// link. A file that cannot be read counts as refused too.
state_file_status state_file_read(const std::string& path, std::size_t max_bytes, std::string* text,
                                  std::string* why);

// A state directory is absent (the first write creates it) or a directory of the effective
// user, not a link, that neither group nor others may write.
state_file_status state_dir_check(const std::string& path, std::string* why);
