// Taking a socket path over whatever lies there, and giving it up only while it is ours.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/local_socket.h"

namespace {

// Exercises the claim and release of a socket path on a real file system. Each test gets a fresh
// directory and an unbound socket, puts something at the path, and calls local_socket_take. The
// claim that comes back carries a status, an error and the inode of the new socket;
// local_socket_release later uses it to tell its own file from another's. Tests compare directory
// listings and inodes as well as return values, since a leftover temporary name or a replaced live
// server would not show in the status alone.
class LocalSocket : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lsock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/sock";
        // Left unbound: local_socket_take does the binding, and a socket can be bound only once.
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        if (server >= 0) close(server);
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Names in the test directory without "." and "..". Comparing them shows whether a temporary
    // name was left behind.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
        return names;
    }

    // A listening socket of this process at `where`.
    void listen_at(const std::string& where) {
        // TearDown closes just the one descriptor kept here, so a test calls this once. A failed
        // ASSERT leaves this helper but not the test that called it.
        server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, where.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(server, 1), 0);
    }

    std::string dir, path;
    int fd = -1;
    int server = -1;
};

struct Planted {
    const char* name;
    // Shell steps run in the test directory; "sock" is the path to take.
    const char* setup;
};

// Lets GoogleTest show a failing case by its name rather than as raw bytes.
void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }

// LocalSocket is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class LocalSocketPlanted : public LocalSocket, public ::testing::WithParamInterface<Planted> {};

TEST_P(LocalSocketPlanted, IsReplacedBySocketWithoutTouchingTarget) {
    const std::string command = "cd '" + dir + "' && " + GetParam().setup;
    ASSERT_EQ(system(command.c_str()), 0);
    // Taken after planting, so the list holds the planted entry and any target beside it.
    const std::set<std::string> before = entries();

    const local_socket_claim claim = local_socket_take(fd, path.c_str(), 0600);
    ASSERT_EQ(claim.status, LOCAL_SOCKET_TAKEN) << strerror(claim.error);

    struct stat st;
    // lstat looks at the path itself. With stat, a symlink left in place would be judged by its
    // target.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask includes the set-id and sticky bits, so the mode has to be exactly the requested
    // one, whatever the umask.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_ino, claim.ino);
    // Nothing left behind, nothing else touched: a symlink's target keeps its content.
    std::set<std::string> expected = before;
    // Adds a name only in the "nothing" case; elsewhere "sock" is in the set already and the
    // listing must be unchanged.
    expected.insert("sock");
    EXPECT_EQ(entries(), expected);
    // Passes when the case has no target file, or when that file still reads "kept". Writing
    // through the symlink would change it.
    std::string check = "cd '" + dir + "' && { [ ! -e target ] || [ \"$(cat target)\" = kept ]; }";
    EXPECT_EQ(system(check.c_str()), 0);
    // The descriptor must still work as a server socket after its file has taken the final name.
    ASSERT_EQ(listen(fd, 1), 0);
}

// The dead socket comes from a process that binds and exits without unlinking: the file stays, but
// nobody listens behind it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LocalSocketPlanted,
    ::testing::Values(Planted{"nothing", "true"},
                      Planted{"file", "echo planted > sock"},
                      Planted{"fifo", "mkfifo sock"},
                      Planted{"symlink_to_file", "echo kept > target && ln -s target sock"},
                      Planted{"symlink_to_dir", "mkdir elsewhere && ln -s elsewhere sock"},
                      Planted{"dangling_symlink", "ln -s nowhere sock"},
                      Planted{"dead_socket",
                              "/usr/bin/python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('sock')\""}),
    [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

TEST_F(LocalSocket, DirectoryIsNotReplaced) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    const local_socket_claim claim = local_socket_take(fd, path.c_str(), 0600);
    EXPECT_EQ(claim.status, LOCAL_SOCKET_REPLACE_FAILED);
    EXPECT_EQ(claim.error, EISDIR);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(entries(), std::set<std::string>{"sock"});  // the temporary name is gone again
    // A claim that was not taken owns nothing, so release answers 1 and the directory stays.
    EXPECT_EQ(local_socket_release(path.c_str(), claim), 1);
}

TEST_F(LocalSocket, LiveServerOfOwnUserIsLeftAlone) {
    listen_at(path);
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    EXPECT_TRUE(local_socket_in_use(path.c_str()));
    const local_socket_claim claim = local_socket_take(fd, path.c_str(), 0600);
    EXPECT_EQ(claim.status, LOCAL_SOCKET_IN_USE);
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    // The same inode proves that the server's file was never swapped, not even for another socket.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(entries(), std::set<std::string>{"sock"});
    EXPECT_EQ(local_socket_release(path.c_str(), claim), 1);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST_F(LocalSocket, ServerWithFullQueueIsInUse) {
    listen_at(path);
    // Backlog 1: the second pending connection fills the queue; the probe gets EAGAIN.
    int queued[3];
    // Non-blocking, because a connect to a full queue would otherwise hang the test. Results go
    // unchecked: the third attempt is expected to fail, and it only makes sure that the queue is
    // full.
    for (int& q : queued) {
        q = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connect(q, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    EXPECT_TRUE(local_socket_in_use(path.c_str()));
    for (int q : queued) close(q);
}

// A full queue hides who listens; the file's owner stands in for the server. Another user's
// file with a full queue must not keep the daemon off its path.
TEST_F(LocalSocket, FullQueueOfAnotherUsersSocketIsNotInUse) {
    listen_at(path);
    // Only the file's owner changes; the listener is still this process. That separates the
    // ownership rule from the question of who really serves the socket.
    if (lchown(path.c_str(), 65534, 65534) < 0) GTEST_SKIP() << "needs root to give the file away";
    int queued[3];
    for (int& q : queued) {
        q = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connect(q, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    EXPECT_FALSE(local_socket_in_use(path.c_str()));
    EXPECT_EQ(local_socket_take(fd, path.c_str(), 0600).status, LOCAL_SOCKET_TAKEN);
    for (int q : queued) close(q);
}

TEST_F(LocalSocket, SymlinkToLiveServerIsNotFollowed) {
    listen_at(dir + "/real");
    // The link target is relative and resolves within the test directory, so following it would
    // reach a server that answers.
    ASSERT_EQ(symlink("real", path.c_str()), 0);
    EXPECT_FALSE(local_socket_in_use(path.c_str()));
    EXPECT_EQ(local_socket_take(fd, path.c_str(), 0600).status, LOCAL_SOCKET_TAKEN);
}

TEST_F(LocalSocket, ReleaseRemovesOnlyOwnSocket) {
    local_socket_claim claim = local_socket_take(fd, path.c_str(), 0600);
    ASSERT_EQ(claim.status, LOCAL_SOCKET_TAKEN);
    // Release has three answers, all seen in this test: 0 when it removed its own socket, -1 with
    // errno when the path is gone, and 1 when something else lies there and is kept.
    EXPECT_EQ(local_socket_release(path.c_str(), claim), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(local_socket_release(path.c_str(), claim), -1);
    EXPECT_EQ(errno, ENOENT);

    // Someone else's socket took the path since: it stays.
    listen_at(path);
    EXPECT_EQ(local_socket_release(path.c_str(), claim), 1);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST_F(LocalSocket, PathTooLongFails) {
    // Too long itself, and short enough itself but not with the temporary name's suffix.
    for (const size_t length : {100u, 80u}) {
        const std::string long_path = dir + "/" + std::string(length, 'x');
        const local_socket_claim claim = local_socket_take(fd, long_path.c_str(), 0600);
        EXPECT_EQ(claim.status, LOCAL_SOCKET_BIND_FAILED) << length;
        EXPECT_EQ(claim.error, ENAMETOOLONG) << length;
        EXPECT_TRUE(entries().empty()) << length;
    }
}

}  // namespace
