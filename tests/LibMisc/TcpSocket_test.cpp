/*
 * Tests TcpSocket over real loopback connections. SetUp binds a listener to a free loopback port,
 * each test connects a LoopbackClient to it, and acceptOne takes the server end as a non-blocking
 * socket. The tests check four things: copies share one descriptor, and a close through any copy
 * ends it for all; sendAll carries on through short writes; sendAll gives up with ETIMEDOUT when
 * the peer stops reading or its deadline passes; and writing to a closed peer returns a failure.
 */
#include "LibMisc/TcpSocket.h"
#include "LibMisc/SocketIo.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/LoopbackClient.h"

using namespace kiv_proxy;
using namespace std::chrono_literals;

namespace {

// F_GETFD fails with -1 only when the descriptor is not open, so this shows whether close really
// released it.
bool isOpen(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

class TcpSocketTest : public ::testing::Test {
protected:
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads the chosen port
    // back into address. The listener was created by the member initializer before SetUp runs, so
    // a failed socket() is caught by the first assertion, before bind.
    void SetUp() override
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
    }
    void TearDown() override { close(listener); }

    // The server side of a client that has connected, non-blocking as the
    // listeners hand their connections over.
    TcpSocket acceptOne()
    {
        // SOCK_NONBLOCK matters to the sendAll tests: a single send on this socket returns short
        // or fails instead of blocking.
        const int descriptor = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        EXPECT_GE(descriptor, 0);
        return TcpSocket(descriptor);
    }

    // Initialised when the fixture is constructed. If socket() fails it holds -1, which SetUp's
    // first assertion rejects.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    int port = -1;
};

TEST_F(TcpSocketTest, CopiesShareTheDescriptorAndCloseReachesEveryCopy)
{
    LoopbackClient client(port);
    TcpSocket accepted = acceptOne();
    const int descriptor = accepted.getDescriptor();
    {
        // The inner scope destroys this copy while the accepted socket is still alive. That
        // separates "destroying a copy" from "closing a copy".
        TcpSocket copy = accepted;
        EXPECT_EQ(copy.getDescriptor(), descriptor);
    }
    EXPECT_TRUE(isOpen(descriptor)) << "destroying a copy must not close";

    TcpSocket copy = accepted;
    copy.close();
    EXPECT_FALSE(isOpen(descriptor));
    EXPECT_EQ(accepted.getDescriptor(), -1) << "a closed descriptor must not be used again through a copy";
    accepted.close(); // a second close is harmless
}

TEST_F(TcpSocketTest, SendAllContinuesShortWritesOnANonBlockingSocket)
{
    LoopbackClient client(port);
    TcpSocket accepted = acceptOne();

    // Far more than the socket buffers hold: single sends come back short.
    std::vector<uint8_t> data(8 * 1024 * 1024);
    // The pattern shifts from one 4096-byte block to the next, so data delivered at the wrong
    // offset does not compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31 + i / 4096);
    std::vector<uint8_t> received;
    // The reader drains the data at the same time. Without it, 8 MiB would fill both socket
    // buffers and sendAll would stall until its 5 s limit.
    std::thread reader([&] { received = client.receive(data.size(), 30s); });
    EXPECT_TRUE(accepted.sendAll(data.data(), data.size(), 5s));
    reader.join();
    EXPECT_EQ(received, data);
    accepted.close();
}

TEST_F(TcpSocketTest, SendAllGivesUpOnAPeerThatReadsNothing)
{
    LoopbackClient client(port);
    TcpSocket accepted = acceptOne();
    // 16 MiB is far more than the loopback buffers hold, and the client never reads. sendAll must
    // therefore stall, and it has to end on its 200 ms limit, well within the 5 s bound.
    const std::vector<uint8_t> data(16 * 1024 * 1024);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(accepted.sendAll(data.data(), data.size(), 200ms));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    accepted.close();
}

TEST_F(TcpSocketTest, SendAllEndsAtItsDeadlineWhateverItsStallLimit)
{
    LoopbackClient client(port);
    TcpSocket accepted = acceptOne();
    const std::vector<uint8_t> data(16 * 1024 * 1024);
    const auto start = std::chrono::steady_clock::now();
    // The free function takes a stall limit of 100 s and an absolute deadline of start + 200 ms.
    // The deadline has to end the call long before the stall limit would.
    EXPECT_FALSE(kiv_proxy::sendAll(accepted.getDescriptor(), data.data(), data.size(), 100s, start + 200ms));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s) << "waited for the stall limit";
    accepted.close();
}

TEST_F(TcpSocketTest, SendingToAClosedPeerFailsWithoutKillingTheProcess)
{
    auto client = std::make_unique<LoopbackClient>(port);
    TcpSocket accepted = acceptOne();
    // Resetting the client closes its end before anything is sent. A write to a socket whose peer
    // has closed can raise SIGPIPE, which ends a process by default, so this test completes only
    // if both calls return failure instead.
    client.reset();
    const std::vector<uint8_t> data(1024 * 1024);
    EXPECT_FALSE(accepted.sendAll(data.data(), data.size(), 1s));
    unsigned char byte = 0;
    EXPECT_LT(accepted.send(&byte, 1), 0);
    accepted.close();
}

} // namespace
