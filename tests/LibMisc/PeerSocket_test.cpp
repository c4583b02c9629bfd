#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

// The owner waits with nothing queued, without the lock; what another thread
// does after the wait began still ends it or is drained by it.
TEST(PeerSocket, AWaitBegunWithNothingQueuedSeesWhatSendersDoLater)
{
    kiv_test::initTestLogger();
    const std::vector<unsigned char> block(64 * 1024, 0x5A); // more than the socket takes at once
    const std::pair<const char*, std::function<PeerSocket::Event(PeerSocket&, int)>> cases[] = {
        {"interrupted", [](PeerSocket& peer, int) { peer.interrupt(); return PeerSocket::Event::Interrupted; }},
        {"closed", [](PeerSocket& peer, int) { peer.close(); return PeerSocket::Event::Closed; }},
        {"queued", [&block](PeerSocket& peer, int theirs) {
             EXPECT_TRUE(peer.send(block.data(), block.size()));
             size_t got = 0;
             std::vector<unsigned char> received(block.size());
             while (got < block.size()) {
                 const ssize_t n = ::recv(theirs, received.data() + got, received.size() - got, 0);
                 if (n <= 0)
                     break;
                 got += static_cast<size_t>(n);
             }
             EXPECT_EQ(received, block);
             peer.close();
             return PeerSocket::Event::Closed;
         }},
    };
    for (const auto& [name, act] : cases) {
        SCOPED_TRACE(name);
        SocketPair pair;
        const timeval bound{5, 0}; // a drain that never comes fails the test instead of hanging it
        setsockopt(pair.theirs, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        PeerSocket peer(pair.ours, "test peer", {1 << 20, 10s});
        auto owner = std::async(std::launch::async, [&] { return peer.wait(10s); });
        ASSERT_EQ(owner.wait_for(50ms), std::future_status::timeout); // waiting now
        const PeerSocket::Event expected = act(peer, pair.theirs);
        ASSERT_EQ(owner.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(owner.get(), expected);
    }
}

// Sockets owned one after another share one wake-up eventfd: a wake left by
// an earlier one ends no wait of the next, and the eventfd outlives the
// thread's own reference while a sender still holds an earlier socket.
TEST(PeerSocket, SocketsSharingAWakeEventKeepTheirOwnEvents)
{
    kiv_test::initTestLogger();
    auto wake = PeerSocket::WakeEvent::make();
    SocketPair firstPair, secondPair;
    auto first = std::make_shared<PeerSocket>(firstPair.ours, "first", PeerSocket::Limits{}, wake);
    auto second = std::make_shared<PeerSocket>(secondPair.ours, "second", PeerSocket::Limits{}, wake);
    wake.reset(); // the sockets keep it
    first->interrupt(); // nobody waits on the first any more
    first->close();
    EXPECT_EQ(second->wait(100ms), PeerSocket::Event::TimedOut);
    auto owner = std::async(std::launch::async, [&] { return second->wait(10s); });
    ASSERT_EQ(owner.wait_for(50ms), std::future_status::timeout);
    first.reset();
    second->interrupt();
    ASSERT_EQ(owner.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(owner.get(), PeerSocket::Event::Interrupted);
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
