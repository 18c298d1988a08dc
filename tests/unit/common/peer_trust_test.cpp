#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/peer_trust.h"

TEST(PeerTrust, RootAndOurOwnUserAreTrustedOthersAreNot) {
    EXPECT_TRUE(uid_is_trusted(0));
    EXPECT_TRUE(uid_is_trusted(getuid()));
    const uid_t stranger = getuid() == 4242 ? 4343 : 4242;
    EXPECT_FALSE(uid_is_trusted(stranger));
}

TEST(PeerTrust, TheKernelNamesThePeerOfAConnectedSocketAndNothingElse) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    uid_t uid = 4242;
    EXPECT_TRUE(socket_peer_uid(pair[0], &uid));
    EXPECT_EQ(uid, getuid());
    EXPECT_TRUE(socket_peer_is_trusted(pair[1]));
    close(pair[0]);
    close(pair[1]);

    // A file is no socket: no peer, so no trust.
    const int file = open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    EXPECT_FALSE(socket_peer_uid(file, &uid));
    EXPECT_FALSE(socket_peer_is_trusted(file));
    close(file);
}
