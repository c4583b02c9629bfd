// Host connections against real loopback hosts, with the terminal replaced
// by a transport that records what is written to it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "link/TerminalLink.h"
#include "protocol/ProxyProtokol.h"
#include "service/HostConnections.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Process.h"
#include "tests/tunnel/FakeTransport.h"
#include "tunnel/ConnectionIDHolder.h"

namespace {

using namespace std::chrono_literals;
using kiv_proxy::HostConnections;

constexpr uint64_t kId = 7;

struct Written {
    Proxy::ProxyMessType type;
    uint64_t id;
    std::optional<int> status;
    std::vector<unsigned char> data;
};

Written decode(std::vector<unsigned char> bytes)
{
    const auto message = Proxy::protocolDeserialize(bytes.data(), static_cast<unsigned>(bytes.size()));
    auto& data = dynamic_cast<Proxy::DataProtokol&>(*message);
    Written written{data.getTMessageType(), data.getConnectionId(), std::nullopt,
                    std::vector<unsigned char>(data.getData().data, data.getData().data + data.getData().size)};
    if (auto* command = dynamic_cast<Proxy::CmdProtokol*>(message.get()); command && command->isConnectionStatus())
        written.status = command->getConnectionStatus();
    return written;
}

Proxy::TcpConnInfo target(int port, int timeoutSeconds = 5)
{
    Proxy::TcpConnInfo info;
    std::strcpy(info.ip, "127.0.0.1");
    info.port = static_cast<uint16_t>(port);
    info.timeout = LibMisc::TimeSpec(timespec{timeoutSeconds, 0});
    return info;
}

// A host whose connects never complete: its one-place backlog is taken.
struct UnansweringHost {
    LoopbackServer server{0};
    LoopbackClient filler{server.port()};
};

class HostConnectionsTest : public ::testing::Test {
protected:
    HostConnectionsTest()
    {
        kiv_test::initTestLogger();
        link.setTransport(transport);
    }

    std::unique_ptr<HostConnections> make(kiv_proxy::PeerSocket::Limits limits = {})
    {
        return std::make_unique<HostConnections>(link, registry, HostConnections::Settings{limits});
    }

    std::vector<Written> writes()
    {
        std::vector<Written> all;
        for (auto& bytes : transport->writes())
            all.push_back(decode(bytes));
        return all;
    }

    size_t countFor(uint64_t id, Proxy::ProxyMessType type)
    {
        size_t n = 0;
        for (const auto& w : writes())
            n += w.id == id && w.type == type;
        return n;
    }

    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    kiv_proxy::TerminalLink link;
    kiv_proxy::ConnectionIDHolder registry;
};

TEST_F(HostConnectionsTest, RelaysBothWaysAndReportsTheConnect)
{
    LoopbackServer host;
    auto hosts = make();
    hosts->open(kId, target(host.port()));
    auto accepted = host.accept();
    ASSERT_TRUE(accepted);
    transport->waitForWrites(1);
    ASSERT_EQ(writes().at(0).type, Proxy::PMT_CONNECTION_RESULT);
    EXPECT_EQ(writes().at(0).status, 0);

    const std::string request = "GET /";
    EXPECT_EQ(hosts->send(kId, reinterpret_cast<const unsigned char*>(request.data()), request.size()),
              HostConnections::kSent);
    EXPECT_EQ(accepted->receive(request.size()), std::vector<uint8_t>(request.begin(), request.end()));

    accepted->send(std::string("answer"));
    transport->waitForWrites(2);
    EXPECT_EQ(writes().at(1).type, Proxy::PMT_SEND_DATA);
    EXPECT_EQ(writes().at(1).data, std::vector<unsigned char>({'a', 'n', 's', 'w', 'e', 'r'}));
}

// The terminal closes (or reuses) an id while its connect is still running:
// nothing more may be reported for the old connection.
TEST_F(HostConnectionsTest, ClosingOrReplacingAConnectingHostReportsNothingForIt)
{
    UnansweringHost hung;
    LoopbackServer good;
    auto hosts = make();

    hosts->open(1, target(hung.server.port()));
    EXPECT_EQ(hosts->close(1), HostConnections::kSent);
    EXPECT_FALSE(registry.hasConnectionID(1).first);

    hosts->open(2, target(hung.server.port()));
    hosts->open(2, target(good.port()));
    ASSERT_TRUE(good.accept());
    transport->waitForWrites(1);

    // Let the hung connects complete now: the old connections must stay silent.
    auto first = hung.server.accept(1s);
    hosts.reset(); // joins every connection thread
    EXPECT_EQ(countFor(1, Proxy::PMT_CONNECTION_RESULT), 0u);
    EXPECT_EQ(countFor(1, Proxy::PMT_CONNECTION_CONTROL), 0u);
    EXPECT_EQ(countFor(2, Proxy::PMT_CONNECTION_RESULT), 1u);
}

// A host that closes before the terminal sent anything is forgotten at once,
// so the terminal's next data for it meets an unknown id.
TEST_F(HostConnectionsTest, AnEndedConnectionLeavesTheMapAndTheRegistry)
{
    LoopbackServer host;
    auto hosts = make();
    hosts->open(kId, target(host.port()));
    host.accept()->close();
    ASSERT_TRUE(kiv_test::waitFor([&] { return !hosts->contains(kId); }));
    EXPECT_FALSE(registry.hasConnectionID(kId).first);
    const unsigned char byte = 1;
    EXPECT_EQ(hosts->send(kId, &byte, 1), HostConnections::kUnknown);
    EXPECT_EQ(countFor(kId, Proxy::PMT_CONNECTION_CONTROL), 0u) << "no close notice before terminal data";
}

// The terminal reuses an id just as the previous connection ends, many times.
TEST_F(HostConnectionsTest, ReusingAnIdWhileItsConnectionEndsKeepsOneConnection)
{
    LoopbackServer host(64);
    auto hosts = make();
    for (int round = 0; round < 50; ++round) {
        hosts->open(kId, target(host.port()));
        if (auto accepted = host.accept(1s))
            accepted->close();
    }
    EXPECT_LE(hosts->size(), 1u);
    hosts.reset();
    EXPECT_GE(countFor(kId, Proxy::PMT_CONNECTION_RESULT), 1u);
}

// A host that stops reading must never hold the caller (the dispatcher):
// once its queue overflows, or it takes nothing for the stall limit, it is
// closed and the terminal told.
TEST_F(HostConnectionsTest, AHostThatStopsReadingIsClosedWithoutHoldingTheCaller)
{
    struct Case {
        const char* name;
        kiv_proxy::PeerSocket::Limits limits;
    };
    for (const Case& c : {Case{"overflow", {1024 * 1024, 60s}}, Case{"stall", {128 * 1024 * 1024, 200ms}}}) {
        SCOPED_TRACE(c.name);
        LoopbackServer host;
        auto hosts = make(c.limits);
        hosts->open(kId, target(host.port()));
        auto accepted = host.accept();
        ASSERT_TRUE(accepted);
        transport->waitForWrites(1);
        // More than the socket buffers take: the rest waits in the queue.
        const std::vector<unsigned char> chunk(64 * 1024, 'x');
        for (int i = 0; i < 1024 && hosts->send(kId, chunk.data(), chunk.size()) == HostConnections::kSent; ++i) {
        }
        ASSERT_TRUE(kiv_test::waitFor([&] { return !hosts->contains(kId); }));
        hosts.reset();
        EXPECT_EQ(countFor(kId, Proxy::PMT_CONNECTION_CONTROL), 1u) << "close notice";
        transport = std::make_shared<FakeTransport>();
        link.setTransport(transport);
    }
}

// Data that cannot reach the other side would leave a gap in the stream: the
// connection ends instead, and the terminal is told (status -3).
TEST_F(HostConnectionsTest, TerminalDataTheHostCannotGetEndsTheConnection)
{
    UnansweringHost hung; // not connected yet: the data cannot go anywhere
    auto hosts = make();
    const unsigned char byte = 1;
    const std::pair<uint64_t, std::function<int()>> sends[] = {
        {1, [&] { return hosts->send(1, &byte, 1); }},
        {2, [&] { return hosts->sendPacket(2, 0, &byte, 1); }},
    };
    for (const auto& [id, send] : sends) {
        SCOPED_TRACE(id);
        hosts->open(id, target(hung.server.port(), 60));
        EXPECT_EQ(send(), HostConnections::kFailed);
        EXPECT_TRUE(kiv_test::waitFor([&, id = id] { return !hosts->contains(id); }, 2s));
        EXPECT_FALSE(registry.hasConnectionID(id).first);
        ASSERT_TRUE(kiv_test::waitFor([&, id = id] { return countFor(id, Proxy::PMT_CONNECTION_CONTROL) == 1; }, 2s));
        for (const auto& w : writes()) {
            if (w.id == id) {
                EXPECT_EQ(w.status, -3);
            }
        }
        EXPECT_EQ(send(), HostConnections::kUnknown) << "ended: the caller answers as for an unknown id";
    }
}

TEST_F(HostConnectionsTest, HostDataTheTerminalCannotGetEndsTheConnection)
{
    const std::pair<const char*, std::function<void(FakeTransport&)>> failures[] = {
        {"refused", [](FakeTransport& t) { t.answerWritesWith(-1); }},
        {"unconfirmed", [](FakeTransport& t) { t.throwOnWrite(); }},
    };
    for (const auto& [name, fail] : failures) {
        SCOPED_TRACE(name);
        LoopbackServer host;
        auto hosts = make();
        hosts->open(kId, target(host.port()));
        auto accepted = host.accept();
        ASSERT_TRUE(accepted);
        transport->waitForWrites(1); // the connect result
        fail(*transport);
        accepted->send(std::string("answer"));
        EXPECT_TRUE(accepted->receiveUntilClosed(2s).empty());
        EXPECT_TRUE(accepted->peerClosed()) << "the host's connection stays open";
        EXPECT_TRUE(kiv_test::waitFor([&] { return !hosts->contains(kId); }, 2s));
        hosts.reset();
        EXPECT_EQ(countFor(kId, Proxy::PMT_SEND_DATA), 1u);
        EXPECT_EQ(countFor(kId, Proxy::PMT_CONNECTION_CONTROL), 1u) << "close notice";
        transport = std::make_shared<FakeTransport>();
        link.setTransport(transport);
    }
}

} // namespace
