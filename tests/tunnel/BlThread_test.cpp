/*
 * Exercises BlThread end to end with real loopback TCP clients on one side and a FakeTransport
 * behind a TerminalLink on the other. Each test builds a Listener, connects clients, and plays the
 * terminal by calling markConnectionOk, onSendData and closeConnection on the listener directly.
 * Every message the listener sends toward the terminal is kept as raw bytes; decode and decodeAll
 * turn these back into TerminalMessage records so the tests can check type, id, status and target.
 * Steps are ordered by counting writes: waitForWrites(n) blocks until the n-th message exists.
 * Captured log lines confirm the paths that send nothing.
 */
#include "tunnel/BlThread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LibMisc/SocketIo.h"
#include "link/TerminalLink.h"
#include "protocol/ProxyProtokol.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackClient.h"
#include "tests/tunnel/FakeTransport.h"

using kiv_proxy::BlThread;
using kiv_proxy::ConnectionIDHolder;
using namespace std::chrono_literals;

namespace {

// The tests expect the first client of every fresh Listener to get this id, and each later client
// the next one up: the second gets 100001.
constexpr uint64_t kFirstId = 100000;
// Passed to run as a decimal string and only compared with the target port of each announcement,
// so nothing needs to listen on it.
constexpr int kPortToConnect = 12999;

// What the listener sent to the terminal, decoded.
struct TerminalMessage {
    unsigned type = 0;
    uint64_t id = 0;
    std::string serial;
    std::vector<unsigned char> payload;
    // status is read only when hasStatus is set; decode leaves it at 0 otherwise.
    bool hasStatus = false;
    int status = 0;
    // target is filled only when hasTarget is set.
    bool hasTarget = false;
    Proxy::TcpConnInfo target;
};

// Any message that is not a DataProtokol throws, so a stray write fails the test instead of being
// skipped. Plain data messages keep serial empty and both flags false, because the command fields
// are read only from a CmdProtokol.
TerminalMessage decode(FakeTransport::Bytes bytes)
{
    const auto message = Proxy::protocolDeserialize(bytes.data(), static_cast<unsigned>(bytes.size()));
    const auto data = std::dynamic_pointer_cast<Proxy::DataProtokol>(message);
    if (!data)
        throw std::runtime_error("not a tunnel message");
    TerminalMessage decoded;
    decoded.type = data->getTMessageType();
    decoded.id = data->getConnectionId();
    // Copies the payload into the record, so it stays valid after the deserialized message goes
    // out of scope.
    decoded.payload.assign(data->getData().data, data->getData().data + data->getData().size);
    if (const auto command = std::dynamic_pointer_cast<Proxy::CmdProtokol>(message)) {
        decoded.serial = command->getSerialNumber();
        decoded.hasStatus = command->isConnectionStatus();
        decoded.status = decoded.hasStatus ? command->getConnectionStatus() : 0;
        decoded.hasTarget = command->isNewConnenection();
        if (decoded.hasTarget)
            decoded.target = command->getNewConnection();
    }
    return decoded;
}

std::vector<TerminalMessage> decodeAll(const std::vector<FakeTransport::Bytes>& writes)
{
    std::vector<TerminalMessage> messages;
    for (const auto& bytes : writes)
        messages.push_back(decode(bytes));
    return messages;
}

// A listener on an ephemeral loopback port with its own registry and a fake terminal.
struct Listener {
    // Port 0 lets the system choose a free port, which getPort reads back after run. With
    // withTransport false the link starts without a transport, so a client can arrive while no
    // line is open.
    explicit Listener(kiv_proxy::ListenerLimits limits = {}, bool withTransport = true)
        : transport(std::make_shared<FakeTransport>()), bl(link, registry, limits)
    {
        if (withTransport)
            link.setTransport(transport);
        bl.run("127.0.0.1", 0, std::to_string(kPortToConnect));
        port = bl.getPort();
    }

    // Connects a client and waits for the announcement that is write number `nthWrite`.
    std::unique_ptr<LoopbackClient> connect(size_t nthWrite)
    {
        auto client = std::make_unique<LoopbackClient>(port);
        // nthWrite counts every write so far, not writes per client, so callers pass the running
        // total. Throwing turns a missing announcement into a test failure after the 5 s wait.
        if (transport->waitForWrites(nthWrite).size() < nthWrite)
            throw std::runtime_error("no connection request");
        return client;
    }

    // The first client, confirmed by the terminal; returns once its first
    // bytes went out (writes 1 and 2).
    std::unique_ptr<LoopbackClient> establishFirst()
    {
        auto client = connect(1);
        // Confirms only kFirstId, so this is right only for a Listener that has had no client
        // before.
        bl.markConnectionOk(kFirstId);
        client->send(std::string("ping"));
        // Write 2 is the forwarded "ping". Waiting for it proves the connection carries data
        // before the test goes on.
        if (transport->waitForWrites(2).size() < 2)
            throw std::runtime_error("connection not established");
        return client;
    }

    kiv_test::LogCapture log; // first in, last out: outlives the listener thread
    std::shared_ptr<FakeTransport> transport;
    kiv_proxy::TerminalLink link;
    ConnectionIDHolder registry;
    // Declared after link and registry because it is built from them; it is destroyed before
    // either of them.
    BlThread bl;
    // Stays -1 until run succeeds, which the test of refused ports checks.
    int port = -1;
};

// A bare loopback client descriptor, so a test can choose how it ends.
int connectRaw(int port)
{
    // UniqueDescriptor closes the socket if connect throws; release hands the open descriptor to
    // the caller, who must close it.
    kiv_proxy::UniqueDescriptor descriptor(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("cannot connect");
    return descriptor.release();
}

// Closes with a reset instead of a FIN.
void resetConnection(int descriptor)
{
    // l_onoff 1 with l_linger 0 makes close send a reset at once instead of a FIN.
    const linger reset{1, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(descriptor);
}

// A timeout with the socket still open yields false, because peerClosed is only true after the
// peer ended the connection.
bool closedByListener(LoopbackClient& client, std::chrono::milliseconds timeout = 5s)
{
    client.receiveUntilClosed(timeout);
    return client.peerClosed();
}

} // namespace

TEST(BlThread, AnnouncesEveryClientWithTheNextIdAndTheConfiguredPort)
{
    Listener listener;
    const auto first = listener.connect(1);
    const auto second = listener.connect(2);

    const auto messages = decodeAll(listener.transport->writes());
    ASSERT_EQ(messages.size(), 2u);
    for (size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        const TerminalMessage& request = messages[i];
        EXPECT_EQ(request.type, Proxy::PMT_CONNECTION_CONTROL);
        EXPECT_EQ(request.id, kFirstId + i);
        EXPECT_EQ(request.serial, "Unknown");
        EXPECT_FALSE(request.hasStatus);
        ASSERT_TRUE(request.hasTarget);
        EXPECT_STREQ(request.target.ip, "127.0.0.1");
        EXPECT_EQ(request.target.port, kPortToConnect);
        EXPECT_EQ(request.target.timeout.seconds(), 0);
        EXPECT_EQ(listener.registry.hasConnectionID(kFirstId + i),
                  std::make_pair(true, ConnectionIDHolder::kListenerConnection));
    }
}

// The first client meets no transport at all, the second a transport that is set but closed.
// Neither is announced, and the third client still gets kFirstId, so the rejections used up no id.
TEST(BlThread, ClientArrivingWithoutAnOpenLineIsRejectedWithoutUsingAnId)
{
    Listener listener({}, false);
    LoopbackClient early(listener.port);
    EXPECT_TRUE(closedByListener(early));

    // A line closed while the terminal is looked for is no line either.
    listener.transport->close();
    listener.link.setTransport(listener.transport);
    LoopbackClient whileClosed(listener.port);
    EXPECT_TRUE(closedByListener(whileClosed));
    EXPECT_TRUE(listener.transport->writes().empty());

    listener.transport->open();
    const auto client = listener.connect(1);
    EXPECT_EQ(decode(listener.transport->writes().at(0)).id, kFirstId);
}

TEST(BlThread, ConfirmedClientCarriesDataBothWaysCompletely)
{
    Listener listener;
    auto client = listener.connect(1);
    // Sent before the terminal confirms: the test expects these bytes to be held and forwarded as
    // write 2 once markConnectionOk runs.
    client->send(std::string("sent while pending"));
    listener.bl.markConnectionOk(kFirstId);

    const auto writes = listener.transport->waitForWrites(2);
    ASSERT_EQ(writes.size(), 2u);
    const TerminalMessage data = decode(writes[1]);
    EXPECT_EQ(data.type, Proxy::PMT_SEND_DATA);
    EXPECT_EQ(data.id, kFirstId);
    EXPECT_EQ(std::string(data.payload.begin(), data.payload.end()), "sent while pending");

    // Far more than a socket buffer holds, in messages of the terminal's
    // largest size: the non-blocking socket writes short and the rest waits.
    std::vector<unsigned char> answer(3 * 1024 * 1024);
    for (size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<unsigned char>(i * 7 + i / 251);
    // onSendData runs on its own thread because it may have to wait until the client reads. The
    // test thread drains the socket at the same time. 3 MiB in 64000-byte chunks takes 50 calls,
    // the last one carrying 9728 bytes.
    std::thread dispatcher([&] {
        constexpr size_t kMessage = 64000;
        for (size_t offset = 0; offset < answer.size(); offset += kMessage)
            listener.bl.onSendData(kFirstId, answer.data() + offset, std::min(kMessage, answer.size() - offset));
    });
    const auto received = client->receive(answer.size());
    dispatcher.join();
    EXPECT_EQ(received.size(), answer.size());
    EXPECT_TRUE(received == answer);
}

TEST(BlThread, ClientThatLeavesIsReportedToTheTerminalOnce)
{
    // Runs once with an orderly close and once with a reset; both must produce exactly one result
    // message with status -3.
    const bool resets[] = {false, true};
    for (const bool reset : resets) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        Listener listener;
        kiv_proxy::UniqueDescriptor client(connectRaw(listener.port));
        ASSERT_EQ(listener.transport->waitForWrites(1).size(), 1u);
        listener.bl.markConnectionOk(kFirstId);
        // MSG_NOSIGNAL keeps a send on a broken socket from raising SIGPIPE in the test process.
        ASSERT_EQ(::send(client.get(), "x", 1, MSG_NOSIGNAL), 1);
        // Waiting for the forwarded byte fixes the order, so the close report must be write 3.
        ASSERT_EQ(listener.transport->waitForWrites(2).size(), 2u);
        if (reset)
            resetConnection(client.release());
        else
            ::close(client.release());

        const auto writes = listener.transport->waitForWrites(3);
        ASSERT_EQ(writes.size(), 3u);
        const TerminalMessage result = decode(writes[2]);
        EXPECT_EQ(result.type, Proxy::PMT_CONNECTION_RESULT);
        EXPECT_EQ(result.id, kFirstId);
        EXPECT_EQ(result.serial, "Unknown");
        ASSERT_TRUE(result.hasStatus);
        EXPECT_EQ(result.status, -3);

        // The terminal's own close that follows finds nothing left to close.
        listener.bl.closeConnection(kFirstId);
        EXPECT_TRUE(
            listener.log.waitFor(spdlog::level::warn, "[BlThread]: [?] Close Connection. No Client ID: 100000"));
        EXPECT_EQ(listener.transport->writes().size(), 3u);
    }
}

TEST(BlThread, TerminalCloseEndsTheClientWhetherEstablishedOrPending)
{
    const bool confirmed[] = {true, false};
    for (const bool established : confirmed) {
        SCOPED_TRACE(established ? "established" : "pending");
        Listener listener;
        // An established client leaves two writes before the close, a pending one leaves one.
        // writesBefore records either count.
        auto client = established ? listener.establishFirst() : listener.connect(1);
        const size_t writesBefore = listener.transport->writes().size();
        listener.bl.closeConnection(kFirstId);
        EXPECT_TRUE(closedByListener(*client));
        EXPECT_TRUE(listener.log.waitFor(spdlog::level::info, "[BlThread]: Close Connection. ID: 100000"));

        // Data arriving after the terminal's close must be dropped with one error line and nothing
        // sent back.
        const unsigned char late[] = {1, 2, 3};
        listener.bl.onSendData(kFirstId, late, sizeof(late));
        const std::string noClient = "[BlThread]: onSendData. Founded Client is nullptr. ConnID: 100000";
        EXPECT_EQ(listener.log.count(spdlog::level::err, noClient), 1u);
        // Nothing goes back to the terminal: it closed the connection itself.
        EXPECT_EQ(listener.transport->writes().size(), writesBefore);
    }
}

TEST(BlThread, UnansweredConnectionIsClosedAfterThePendingTimeOut)
{
    kiv_proxy::ListenerLimits limits;
    // No markConnectionOk follows, so after 200 ms the client is closed and a -3 result sent. The
    // confirmation that comes later finds no connection and only logs an error.
    limits.pending = 200ms;
    Listener listener(limits);
    auto client = listener.connect(1);
    EXPECT_TRUE(closedByListener(*client));

    const auto writes = listener.transport->waitForWrites(2);
    ASSERT_EQ(writes.size(), 2u);
    const TerminalMessage result = decode(writes[1]);
    EXPECT_EQ(result.type, Proxy::PMT_CONNECTION_RESULT);
    EXPECT_EQ(result.id, kFirstId);
    EXPECT_EQ(result.status, -3);

    listener.bl.markConnectionOk(kFirstId);
    EXPECT_TRUE(listener.log.waitFor(spdlog::level::err, "[BlThread]: [!] Possible Connection not found. 100000"));
}

TEST(BlThread, AnnouncementWriteResultDecidesRetryAndClose)
{
    struct Case {
        const char* name;
        int result;
        bool throws;
        size_t attempts;
        bool clientClosed;
    };
    // Write results of 0 and 44 both count as success: one announcement, and the client is kept. A
    // result of -1 yields three announcements for kFirstId, and then the client is closed. An
    // exception yields one announcement, and the client stays open. For "write fails", writes 1 to
    // 3 carry 100000 and write 4 carries the next client's 100001.
    const Case cases[] = {
        {"confirmed write returns 0", 0, false, 1, false},
        {"packet write returns a byte count", 44, false, 1, false},
        {"write fails", -1, false, 3, true},
        {"write throws", 0, true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        listener.transport->answerWritesWith(c.result);
        if (c.throws)
            listener.transport->throwOnWrite();
        auto client = listener.connect(1);
        // The next client's request marks the end of the first one's attempts.
        const auto next = listener.connect(c.attempts + 1);

        const auto messages = decodeAll(listener.transport->writes());
        ASSERT_GE(messages.size(), c.attempts + 1);
        for (size_t i = 0; i < c.attempts; ++i)
            EXPECT_EQ(messages[i].id, kFirstId);
        EXPECT_EQ(messages[c.attempts].id, kFirstId + 1);
        // Waits up to 100 ms, so a close by the listener has time to arrive before peerClosed is
        // read.
        client->receive(1, 100ms);
        EXPECT_EQ(client->peerClosed(), c.clientClosed);
    }
}

TEST(BlThread, ReplacedTransportCarriesTheConnectionOn)
{
    Listener listener;
    auto client = listener.establishFirst();
    const auto next = std::make_shared<FakeTransport>();

    // Replacements racing with the client's traffic.
    std::atomic<bool> flipping{true};
    // Keeps setting the same transport again while "during" is in flight. The test expects that
    // message to arrive anyway, as write 3.
    std::thread supervisor([&] {
        while (flipping)
            listener.link.setTransport(listener.transport);
    });
    client->send(std::string("during"));
    ASSERT_EQ(listener.transport->waitForWrites(3).size(), 3u);
    flipping = false;
    supervisor.join();

    // After the switch, "after" must be the first write on next, and the old transport must stay
    // at three writes.
    listener.link.setTransport(next);
    client->send(std::string("after"));
    const auto writes = next->waitForWrites(1);
    ASSERT_EQ(writes.size(), 1u);
    const TerminalMessage data = decode(writes[0]);
    EXPECT_EQ(data.type, Proxy::PMT_SEND_DATA);
    EXPECT_EQ(data.id, kFirstId);
    EXPECT_EQ(std::string(data.payload.begin(), data.payload.end()), "after");
    EXPECT_EQ(listener.transport->writes().size(), 3u);
}

TEST(BlThread, ClientThatStopsReadingIsGivenUpInsteadOfBlockingTheDispatcher)
{
    Listener listener;
    auto client = listener.establishFirst();
    // 8 MiB that the client never reads. onSendData must return within 10 s, and the listener must
    // report the client to the terminal with status -3.
    std::vector<unsigned char> answer(8 * 1024 * 1024, 0x5A);

    const auto start = std::chrono::steady_clock::now();
    listener.bl.onSendData(kFirstId, answer.data(), answer.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    const auto writes = listener.transport->waitForWrites(3);
    ASSERT_EQ(writes.size(), 3u);
    const TerminalMessage result = decode(writes[2]);
    EXPECT_EQ(result.type, Proxy::PMT_CONNECTION_RESULT);
    EXPECT_EQ(result.id, kFirstId);
    EXPECT_EQ(result.status, -3);
}

// 64 clients that hold their connections idle cannot lock out the next one
// (the plug-in's cancel request): the one idle longest makes way for it.
TEST(BlThread, ANewClientBeyondTheCapTakesThePlaceOfTheOneIdleLongest)
{
    // Matches the cap named in the refusal line "Too many clients (64)".
    constexpr size_t kCap = 64;
    Listener listener;
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (size_t i = 1; i <= kCap; ++i)
        held.push_back(listener.connect(i));
    // Established, and all but the first have sent a byte since.
    for (size_t i = 0; i < kCap; ++i)
        listener.bl.markConnectionOk(kFirstId + i);
    // Writes 1 to 64 are the announcements. Each send then waits for write 64 + i, so writes 65 to
    // 127 carry data from clients 2 to 64, and client 1 is left idle longest.
    for (size_t i = 1; i < kCap; ++i) {
        held[i]->send(std::string("x"));
        ASSERT_EQ(listener.transport->waitForWrites(kCap + i).size(), kCap + i);
    }

    LoopbackClient cancel(listener.port);
    const auto writes = listener.transport->waitForWrites(2 * kCap + 1);
    ASSERT_EQ(writes.size(), 2 * kCap + 1);
    // With 127 writes before the new client, its arrival adds the eviction as write 128 (index
    // 127) and its own announcement as write 129 (index 128).
    const TerminalMessage evicted = decode(writes[2 * kCap - 1]);
    EXPECT_EQ(evicted.type, Proxy::PMT_CONNECTION_RESULT);
    EXPECT_EQ(evicted.id, kFirstId);
    EXPECT_EQ(evicted.status, -3);
    const TerminalMessage announced = decode(writes[2 * kCap]);
    EXPECT_TRUE(announced.hasTarget);
    EXPECT_EQ(announced.id, kFirstId + kCap);
    EXPECT_TRUE(closedByListener(*held.front()));
    for (size_t i = 1; i < kCap; ++i) {
        // A zero wait polls once, so a client closed by the listener would already show as
        // peerClosed.
        held[i]->receiveSome(0ms);
        EXPECT_FALSE(held[i]->peerClosed()) << "client " << i;
    }
}

// Only clients not yet announced fill every place: more are closed at once,
// with one line a minute however many come.
TEST(BlThread, ClientsBeyondEveryPlaceAreClosedWithOneLineAMinute)
{
    constexpr size_t kCap = 64;
    Listener listener;
    // The first announcement waits for the terminal: the others queue behind it.
    listener.transport->holdWrites();
    auto first = listener.connect(1);
    std::vector<std::unique_ptr<LoopbackClient>> queued;
    // One more than the places: it takes the first one's, pending as it is.
    for (size_t i = 0; i < kCap; ++i)
        queued.push_back(std::make_unique<LoopbackClient>(listener.port));
    // The five refusals come well within a minute of each other, so the log must hold a single
    // refusal line.
    for (int i = 0; i < 5; ++i) {
        LoopbackClient beyond(listener.port);
        EXPECT_TRUE(closedByListener(beyond, 2s));
    }
    EXPECT_EQ(listener.log.count(spdlog::level::warn, "[BlThread]: refused connection from 127.0.0.1: Too many clients (64)"),
              1u);
    EXPECT_EQ(listener.log.countContaining("Too many clients"), 1u);
    // Lets the blocked write return before the Listener is destroyed; otherwise it waits out the
    // 10 s hold.
    listener.transport->releaseWrites();
}

// A client that sends nothing and is sent nothing is closed after the idle
// limit; a busy one, either way, after its lifetime. The terminal hears of
// each close.
TEST(BlThread, IdleOrLongLivedClientsAreClosedAndTheTerminalIsTold)
{
    enum class Busy { Neither, Client, Terminal };
    struct Case {
        const char* name;
        Busy busy;
        const char* logged;
    };
    // With idle at 500 ms and lifetime at 1500 ms, a silent client is closed for idleness. A byte
    // every 100 ms, in either direction, keeps the idle limit from firing, so the lifetime ends
    // the busy cases.
    const Case cases[] = {
        {"silent both ways", Busy::Neither, "[BlThread]: No byte either way for 0.5 s, closing client. ID: 100000"},
        {"the client sends", Busy::Client, "[BlThread]: Client open for 1.5 s, closing it. ID: 100000"},
        {"the terminal sends", Busy::Terminal, "[BlThread]: Client open for 1.5 s, closing it. ID: 100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kiv_proxy::ListenerLimits limits;
        limits.idle = 500ms;
        limits.lifetime = 1500ms;
        Listener listener(limits);
        auto client = listener.establishFirst();
        // Busy every 100 ms, until the listener closes the client.
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (!client->peerClosed() && std::chrono::steady_clock::now() < giveUp) {
            if (c.busy == Busy::Client)
                client->send(std::string("x"));
            if (c.busy == Busy::Terminal) {
                listener.bl.onSendData(kFirstId, reinterpret_cast<const unsigned char*>("y"), 1);
                // Reads the terminal's byte, so the client's buffer does not fill over the loop.
                client->receive(1, 1s);
            }
            client->receiveSome(100ms);
        }
        EXPECT_TRUE(client->peerClosed());
        EXPECT_TRUE(listener.log.waitFor(spdlog::level::warn, c.logged));
        const auto messages = decodeAll(listener.transport->writes());
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const TerminalMessage& m) {
            return m.type == Proxy::PMT_CONNECTION_RESULT && m.id == kFirstId && m.status == -3;
        }));
    }
}

// A client whose announcement the terminal has not confirmed yet counts once:
// the last place under the cap stays for the next client.
TEST(BlThread, AClientBeingAnnouncedDoesNotTakeTheLastPlace)
{
    constexpr size_t kCap = 64;
    Listener listener;
    std::vector<std::unique_ptr<LoopbackClient>> held;
    // Announces 62 clients as writes 1 to 62. The 63rd is then recorded as write 63 while its
    // write is held, and "last" becomes the 64th client.
    for (size_t i = 1; i < kCap - 1; ++i)
        held.push_back(listener.connect(i));
    listener.transport->holdWrites();
    held.push_back(listener.connect(kCap - 1));

    LoopbackClient last(listener.port);
    // The count of 1 and the 500 ms limit make this a check that no refusal line appears while the
    // 63rd announcement is held.
    EXPECT_FALSE(listener.log.waitFor(spdlog::level::warn,
                                      "[BlThread]: refused connection from 127.0.0.1: Too many clients (64)", 1, 500ms));
    listener.transport->releaseWrites();
    EXPECT_EQ(listener.transport->waitForWrites(kCap).size(), kCap) << "the last client was not announced";
}

TEST(BlThread, RunRefusesAPortToConnectThatIsNoPort)
{
    kiv_proxy::TerminalLink link;
    ConnectionIDHolder registry;
    BlThread listener(link, registry);
    // Each bad port text must throw before anything listens: a non-number gives invalid_argument,
    // a value too large for int or above 65535 gives out_of_range. getPort stays -1.
    EXPECT_THROW(listener.run("127.0.0.1", 0, "abc"), std::invalid_argument);
    EXPECT_THROW(listener.run("127.0.0.1", 0, "99999999999"), std::out_of_range);
    EXPECT_THROW(listener.run("127.0.0.1", 0, "65536"), std::out_of_range);
    EXPECT_EQ(listener.getPort(), -1);
}
