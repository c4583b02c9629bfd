#include "LibMisc/AcceptLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/DescriptorShortage.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackClient.h"

using kiv_proxy::AcceptLoop;
using namespace std::chrono_literals;

namespace {

struct Accepted {
    int descriptor;
    sockaddr_in peer;
};

// What the handler was given; the test closes the descriptors.
class Connections {
public:
    void add(int descriptor, const sockaddr_in& peer)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _accepted.push_back({descriptor, peer});
        _changed.notify_all();
    }
    // The first `count` connections, or fewer when they do not come in time.
    std::vector<Accepted> waitFor(size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, timeout, [&] { return _accepted.size() >= count; });
        return _accepted;
    }
    ~Connections()
    {
        for (const Accepted& connection : _accepted)
            close(connection.descriptor);
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Accepted> _accepted;
};

class AcceptLoopTest : public ::testing::Test {
protected:
    // Opens and starts `loop` on a free loopback port.
    static void listen(AcceptLoop& loop)
    {
        ASSERT_EQ(loop.open("127.0.0.1", 0), AcceptLoop::OpenResult::Ok);
        ASSERT_GT(loop.port(), 0);
        loop.start();
    }

    kiv_test::LogCapture log; // outlives the loops
    Connections connections;
    AcceptLoop::Handler record = [this](int descriptor, const sockaddr_in& peer) { connections.add(descriptor, peer); };
};

TEST_F(AcceptLoopTest, HandsEachConnectionOverWithItsPeerInTheChosenMode)
{
    const AcceptLoop::Clients modes[] = {AcceptLoop::Clients::Blocking, AcceptLoop::Clients::NonBlocking};
    for (size_t i = 0; i < std::size(modes); ++i) {
        SCOPED_TRACE(i);
        AcceptLoop loop("[Test]", modes[i], record);
        listen(loop);
        LoopbackClient client(loop.port());
        const auto accepted = connections.waitFor(i + 1);
        ASSERT_EQ(accepted.size(), i + 1);
        const Accepted& connection = accepted[i];
        EXPECT_EQ(connection.peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(ntohs(connection.peer.sin_port), client.localPort());
        EXPECT_EQ((fcntl(connection.descriptor, F_GETFL) & O_NONBLOCK) != 0,
                  modes[i] == AcceptLoop::Clients::NonBlocking);
        EXPECT_TRUE(fcntl(connection.descriptor, F_GETFD) & FD_CLOEXEC);
    }
}

TEST_F(AcceptLoopTest, OpenNamesTheStepThatFailed)
{
    AcceptLoop first("[Test]", AcceptLoop::Clients::Blocking, record);
    listen(first);
    AcceptLoop second("[Test]", AcceptLoop::Clients::Blocking, record);
    EXPECT_EQ(second.open("127.0.0.1", first.port()), AcceptLoop::OpenResult::NotBound);
    EXPECT_EQ(second.port(), -1);
    EXPECT_EQ(second.open("not an address", 0), AcceptLoop::OpenResult::BadAddress);
    EXPECT_THROW(second.start(), std::logic_error);
}

TEST_F(AcceptLoopTest, StopEndsTheLoopAtOnceAndClosesThePort)
{
    AcceptLoop loop("[Test]", AcceptLoop::Clients::Blocking, record);
    listen(loop);
    const int port = loop.port();
    const auto start = std::chrono::steady_clock::now();
    loop.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(loop.port(), -1);
    EXPECT_THROW(LoopbackClient{port}, std::runtime_error);
}

// A listener made elsewhere (systemd's, say) is served as one it opened:
// its TCP port is named (the accept failure line shows it), a Unix-domain
// one has none, and stop() closes it.
TEST_F(AcceptLoopTest, AnAdoptedListenerIsServedAndClosedAsItsOwn)
{
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(tcp, 4), 0);
    ASSERT_EQ(getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    AcceptLoop loop("[Test]", AcceptLoop::Clients::Blocking, record);
    ASSERT_EQ(loop.adopt(tcp), AcceptLoop::OpenResult::Ok);
    EXPECT_EQ(loop.port(), port);
    loop.start();
    LoopbackClient client(port);
    EXPECT_EQ(connections.waitFor(1).size(), 1u);
    loop.stop();
    EXPECT_THROW(LoopbackClient{port}, std::runtime_error);

    int unixPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, unixPair), 0);
    close(unixPair[1]);
    AcceptLoop local("[Test]", AcceptLoop::Clients::Blocking, record);
    ASSERT_EQ(local.adopt(unixPair[0]), AcceptLoop::OpenResult::Ok);
    EXPECT_EQ(local.port(), -1);
}

TEST_F(AcceptLoopTest, AHandlerThatThrowsDoesNotEndTheLoop)
{
    bool first = true;
    AcceptLoop loop("[Test]", AcceptLoop::Clients::Blocking, [&](int descriptor, const sockaddr_in& peer) {
        if (std::exchange(first, false)) {
            close(descriptor);
            throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        }
        connections.add(descriptor, peer);
    });
    listen(loop);
    LoopbackClient refused(loop.port());
    EXPECT_TRUE(refused.receiveUntilClosed(5s).empty());
    EXPECT_TRUE(refused.peerClosed());
    LoopbackClient served(loop.port());
    ASSERT_EQ(connections.waitFor(1).size(), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "[Test]: connection not served: no thread: Resource temporarily unavailable"),
              1u);
}

// Holds every handler call that passes it until it is opened.
class Gate {
public:
    void pass()
    {
        std::unique_lock<std::mutex> guard(_lock);
        _opened.wait_for(guard, 10s, [this] { return _open; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _open = true;
        }
        _opened.notify_all();
    }

private:
    std::mutex _lock;
    std::condition_variable _opened;
    bool _open = false;
};

// A handler waiting on its peer does not hold stop() up: the loop shuts the
// connection down, so a start that fails ends instead of hanging.
TEST_F(AcceptLoopTest, StopShutsDownTheConnectionsBeingServed)
{
    // 0: start(), one thread; otherwise startServing(limit).
    for (const size_t limit : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(limit);
        std::promise<void> reading;
        std::atomic<ssize_t> received{-2};
        AcceptLoop loop("[Test]", AcceptLoop::Clients::Blocking, [&](int descriptor, const sockaddr_in&) {
            reading.set_value();
            char byte;
            received = recv(descriptor, &byte, 1, 0);
            close(descriptor);
        });
        ASSERT_EQ(loop.open("127.0.0.1", 0), AcceptLoop::OpenResult::Ok);
        if (limit == 0)
            loop.start();
        else
            loop.startServing(limit, [](int descriptor, const std::optional<std::string>&) { close(descriptor); });
        std::future<void> stopping;
        // Declared after `stopping`: its close ends a handler that stop() left waiting.
        LoopbackClient client(loop.port());
        ASSERT_EQ(reading.get_future().wait_for(5s), std::future_status::ready);

        stopping = std::async(std::launch::async, [&loop] { loop.stop(); });

        EXPECT_EQ(stopping.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(received, 0) << "the handler's read ends as at the peer's close";
        EXPECT_TRUE(client.receiveUntilClosed(1s).empty());
        EXPECT_TRUE(client.peerClosed());
    }
}

// What stop() shuts down is the loop's own descriptor of a connection, never
// the number the handler had: once closed, that names something else at once.
TEST_F(AcceptLoopTest, StopLeavesAloneWhatTakesTheNumberOfAClosedConnection)
{
    std::promise<bool> reused;
    Gate gate;
    std::atomic<bool> shutDown{false};
    AcceptLoop loop("[Test]", AcceptLoop::Clients::Blocking, [&](int descriptor, const sockaddr_in&) {
        close(descriptor);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            reused.set_value(false);
            return;
        }
        reused.set_value(pair[0] == descriptor || pair[1] == descriptor);
        gate.pass();
        pollfd ends[2] = {{pair[0], POLLRDHUP, 0}, {pair[1], POLLRDHUP, 0}};
        shutDown = poll(ends, 2, 0) != 0;
        close(pair[0]);
        close(pair[1]);
    });
    listen(loop);
    LoopbackClient client(loop.port());
    auto numberReused = reused.get_future();
    ASSERT_EQ(numberReused.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(numberReused.get()) << "the closed connection's number was not taken at once";

    auto stopping = std::async(std::launch::async, [&loop] { loop.stop(); });
    // The connection itself ends: stop() shut it down through its own descriptor.
    EXPECT_TRUE(client.receiveUntilClosed(5s).empty());
    EXPECT_TRUE(client.peerClosed());
    gate.open();

    EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(shutDown);
}

// Connections one after the other are served by few threads: one is not
// created per connection.
TEST_F(AcceptLoopTest, ServingThreadsAcceptAgainOnceTheirConnectionEnds)
{
    constexpr size_t kLimit = 4;
    std::mutex lock;
    std::set<pid_t> threads;
    AcceptLoop loop("[Test]", AcceptLoop::Clients::NonBlocking, [&](int descriptor, const sockaddr_in& peer) {
        {
            std::lock_guard<std::mutex> guard(lock);
            threads.insert(gettid());
        }
        connections.add(descriptor, peer);
    });
    ASSERT_EQ(loop.open("127.0.0.1", 0), AcceptLoop::OpenResult::Ok);
    loop.startServing(kLimit, [](int descriptor, const std::optional<std::string>&) { close(descriptor); });
    std::vector<LoopbackClient> clients;
    for (size_t i = 1; i <= 20; ++i) {
        clients.emplace_back(loop.port());
        ASSERT_EQ(connections.waitFor(i).size(), i);
    }
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_LE(threads.size(), kLimit + 1);
}

// At the limit a connection goes to the overflow handler and a new one is
// served again once one ends; stop waits for the handler calls.
TEST_F(AcceptLoopTest, BeyondTheServingLimitConnectionsGoToTheOverflow)
{
    Gate gate;
    std::atomic<int> served{0};
    std::mutex overflowLock;
    std::vector<int> overflowed;
    std::promise<void> firstEnded;
    std::vector<std::unique_ptr<LoopbackClient>> later; // connected once the first ended
    {
        AcceptLoop loop("[Test]", AcceptLoop::Clients::NonBlocking, [&](int descriptor, const sockaddr_in& peer) {
            gate.pass();
            connections.add(descriptor, peer);
            if (++served == 1)
                firstEnded.set_value();
        });
        ASSERT_EQ(loop.open("127.0.0.1", 0), AcceptLoop::OpenResult::Ok);
        std::promise<void> refused;
        loop.startServing(2, [&](int descriptor, const std::optional<std::string>& noThread) {
            EXPECT_FALSE(noThread);
            std::lock_guard<std::mutex> guard(overflowLock);
            overflowed.push_back(descriptor);
            if (overflowed.size() == 1)
                refused.set_value();
        });
        LoopbackClient first(loop.port());
        LoopbackClient second(loop.port());
        LoopbackClient third(loop.port());
        ASSERT_EQ(refused.get_future().wait_for(10s), std::future_status::ready);
        EXPECT_EQ(served, 0);

        gate.open();
        ASSERT_EQ(firstEnded.get_future().wait_for(10s), std::future_status::ready);
        // The first one's thread counts as serving until its handler has
        // returned: a connection that comes before goes to the overflow too,
        // so another one follows until one is served.
        do
            later.push_back(std::make_unique<LoopbackClient>(loop.port()));
        while (connections.waitFor(3, 1s).size() < 3 && later.size() < 5);
        EXPECT_EQ(connections.waitFor(3).size(), 3u);
    }
    EXPECT_EQ(served, 3);
    // The third, and those of the later ones that came too early.
    ASSERT_EQ(overflowed.size(), later.size());
    for (const int descriptor : overflowed)
        close(descriptor);
}

TEST_F(AcceptLoopTest, ADescriptorShortageHoldsConnectionsBackUntilItPasses)
{
#ifdef KIV_SANITIZED
    GTEST_SKIP() << "the sanitizers' checks open descriptors of their own and fail without them";
#endif
    AcceptLoop loop("[Test]", AcceptLoop::Clients::Blocking, record);
    listen(loop);
    const int waiting = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(waiting, 0);
    kiv_test::DescriptorShortage shortage(waiting);
    ASSERT_TRUE(shortage.held());
    const bool connected = kiv_test::connectToLoopback(waiting, loop.port());
    const std::string failure = "[Test]: accept() failed: Too many open files (port " + std::to_string(loop.port()) + ")";
    const bool reported = log.waitFor(spdlog::level::warn, failure);
    // Several retries fit in this time; the shortage is reported once.
    const bool reportedAgain = log.waitFor(spdlog::level::warn, failure, 2, 350ms);
    shortage.release();
    auto client = LoopbackClient::adopt(waiting);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(reported);
    EXPECT_FALSE(reportedAgain);

    const auto accepted = connections.waitFor(1);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(ntohs(accepted[0].peer.sin_port), client.localPort());
}

} // namespace
