#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

#include "LibMisc/PeerSocket.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using kiv_proxy::PeerSocket;

struct SocketPair {
    SocketPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        ours = fds[0];
        theirs = fds[1];
        int small = 4096;
        setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    ~SocketPair() { ::close(theirs); }
    int ours;
    int theirs;
};

// Senders never wait; what the peer could not take yet reaches it later, in
// order, while the owner waits for input.
TEST(PeerSocket, QueuedBytesArriveInOrderOnceThePeerReadsAgain)
{
    kiv_test::initTestLogger();
    SocketPair pair;
    PeerSocket peer(pair.ours, "test peer", {1 << 20, 10s});
    std::vector<unsigned char> sent;
    for (int block = 0; block < 64; ++block) {
        const std::vector<unsigned char> bytes(1000, static_cast<unsigned char>(block));
        ASSERT_TRUE(peer.send(bytes.data(), bytes.size()));
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    auto owner = std::async(std::launch::async, [&] { return peer.wait(10s); });
    std::vector<unsigned char> received(sent.size());
    size_t got = 0;
    while (got < sent.size()) {
        const ssize_t n = ::recv(pair.theirs, received.data() + got, received.size() - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(received, sent);
    peer.close();
    EXPECT_EQ(owner.get(), PeerSocket::Event::Closed);
    EXPECT_FALSE(peer.send("x", 1));
}

TEST(PeerSocket, AHangUpWakesTheOwner)
{
    kiv_test::initTestLogger();
    SocketPair pair;
    PeerSocket peer(pair.ours, "test peer", {});
    auto owner = std::async(std::launch::async, [&] { return peer.wait(10s); });
    ::shutdown(pair.theirs, SHUT_WR);
    EXPECT_EQ(owner.get(), PeerSocket::Event::Readable);
    char byte;
    EXPECT_EQ(peer.receive(&byte, 1), 0);
}

} // namespace
