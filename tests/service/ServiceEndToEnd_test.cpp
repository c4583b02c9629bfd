// The real kiv_proxy against the terminal simulator on a pseudo-terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <sys/resource.h>

#include "service/CashierClient.h"
#include "tests/service/RunningService.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopbackServer.h"

namespace {

using namespace kiv_test;
using namespace terminal_sim;

const std::string kSerial = "SIM00001";

// Holds a process in a pids cgroup of its own whose limit is what it runs
// now, so it cannot start another thread until lift().
class ThreadLimit {
public:
    explicit ThreadLimit(pid_t pid) : _dir("/sys/fs/cgroup/pids/kiv_test_" + std::to_string(pid))
    {
        _held = ::mkdir(_dir.c_str(), 0755) == 0 && write("cgroup.procs", std::to_string(pid)) &&
                write("pids.max", read("pids.current"));
    }
    ~ThreadLimit()
    {
        lift();
        std::ifstream procs(_dir + "/cgroup.procs");
        for (std::string pid; std::getline(procs, pid);)
            std::ofstream("/sys/fs/cgroup/pids/cgroup.procs") << pid;
        ::rmdir(_dir.c_str());
    }
    bool held() const { return _held; }
    void lift() { write("pids.max", "max"); }

private:
    bool write(const std::string& file, const std::string& value) const
    {
        std::ofstream out(_dir + "/" + file);
        out << value;
        out.flush();
        return static_cast<bool>(out);
    }
    std::string read(const std::string& file) const
    {
        std::string value;
        std::ifstream(_dir + "/" + file) >> value;
        return value;
    }

    const std::string _dir;
    bool _held = false;
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()) << service.log(); }

    // Asks for a host connection to `host` and takes the connection there.
    LoopbackClient openHostConnection(uint64_t id, LoopbackServer& host)
    {
        EXPECT_TRUE(service.terminal().send(connectionRequest(id, "127.0.0.1", static_cast<uint16_t>(host.port()), 3, kSerial)));
        const auto result = service.waitMessage(Proxy::PMT_CONNECTION_RESULT, id);
        EXPECT_TRUE(result && result->connectionStatus() == statusConnected);
        auto connection = host.accept();
        if (!connection)
            throw std::runtime_error("the service did not connect");
        return std::move(*connection);
    }

    // Sends `text` as a POS request; the request as the terminal got it.
    std::optional<TunnelMessage> requestFrom(LoopbackClient& pos, const std::string& text)
    {
        pos.send(text);
        return service.waitMessage(Proxy::PMT_EVENT_DATA);
    }

    // The terminal answers the finished operation `late`, then `current`:
    // only the answer to `current` reaches `pos`.
    void expectOnlyTheCurrentAnswer(uint64_t late, uint64_t current, LoopbackClient& pos)
    {
        auto& terminal = service.terminal();
        const char* const dropped = "[Event client] Answer for a finished operation";
        const size_t droppedBefore = service.logCount(dropped);
        ASSERT_TRUE(terminal.send(dataMessage(Proxy::PMT_EVENT_DATA, late, bytesOf("sale approved"))));
        EXPECT_TRUE(service.waitLog(dropped, droppedBefore + 1)) << service.log();
        ASSERT_TRUE(terminal.send(dataMessage(Proxy::PMT_EVENT_DATA, current, bytesOf("done"))));
        EXPECT_EQ(textOf(pos.receive(4)), "done");
    }

    RunningService service;
};

TEST_F(ServiceTest, KeepAliveIsAnsweredWithTheProxyInformation)
{
    const struct {
        std::optional<int> asked;
        int described;
    } cases[] = {{500, 500}, {100, 3000}, {10000, 3000}, {std::nullopt, 3000}};
    for (const auto& c : cases) {
        ASSERT_TRUE(service.terminal().send(keepAlive(c.asked)));
        const auto answer = service.waitMessage(Proxy::PMT_EVENT_ACCESS);
        ASSERT_TRUE(answer);
        EXPECT_EQ(proxyInformationFault(answer->payload, c.described), "") << c.described;
    }
    // A request the service cannot use is logged or ignored, and answered with the configured time-out.
    for (const char* request :
        {"-", "{\"confirmation_timeout\": 1e}", "{\"confirmation_timeout\": 99999999999999999999}"}) {
        ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_EVENT_ACCESS, 0, bytesOf(request))));
        const auto answer = service.waitMessage(Proxy::PMT_EVENT_ACCESS);
        ASSERT_TRUE(answer) << request;
        EXPECT_EQ(proxyInformationFault(answer->payload, 3000), "") << request;
    }
    EXPECT_TRUE(service.waitLog("[SerialPort] Error parse keep alive : not a JSON object: -")) << service.log();
}

TEST_F(ServiceTest, HostConnectionRelaysBothWaysInPacketOrder)
{
    LoopbackServer host;
    auto connection = openHostConnection(5, host);

    connection.send("hello");
    const auto fromHost = service.waitMessage(Proxy::PMT_SEND_DATA_CONTROL, 5);
    ASSERT_TRUE(fromHost);
    EXPECT_EQ(fromHost->payload, bytesOf(std::string("\0\0\0\0hello", 9)));

    auto& terminal = service.terminal();
    ASSERT_TRUE(terminal.send(dataControlMessage(5, 0, bytesOf("abc"))));
    EXPECT_EQ(textOf(connection.receive(3)), "abc");
    ASSERT_TRUE(terminal.send(dataControlMessage(5, 1, bytesOf("d"))));
    EXPECT_EQ(textOf(connection.receive(1)), "d");
    ASSERT_TRUE(terminal.send(dataControlMessage(5, 3, bytesOf("f"))));
    EXPECT_EQ(textOf(connection.receive(1)), "f");
    EXPECT_TRUE(service.waitLog("[SerialPort] Packet number error. Wait: 2 read: 3"));
    // Number 2 is now behind the expected 3: a repeat, dropped.
    ASSERT_TRUE(terminal.send(dataControlMessage(5, 2, bytesOf("e"))));
    ASSERT_TRUE(terminal.send(dataMessage(Proxy::PMT_SEND_DATA, 5, bytesOf("g"))));
    EXPECT_EQ(textOf(connection.receive(1)), "g");

    // Closed by the terminal: the host sees the end, the terminal no notice.
    ASSERT_TRUE(terminal.send(connectionStatus(5, Proxy::PMT_CONNECTION_CONTROL, statusClosed, kSerial)));
    EXPECT_TRUE(connection.receiveUntilClosed().empty());
    EXPECT_TRUE(connection.peerClosed());
    EXPECT_FALSE(service.waitMessage(Proxy::PMT_CONNECTION_CONTROL, 5, 1s));
}

TEST_F(ServiceTest, HostCloseIsNotifiedOnlyAfterTheTerminalSentData)
{
    LoopbackServer host;
    auto quiet = openHostConnection(6, host);
    quiet.close();
    EXPECT_TRUE(service.waitLog("[Lan service] Close client connection"));
    EXPECT_FALSE(service.waitMessage(Proxy::PMT_CONNECTION_CONTROL, 6, 1s));

    auto talked = openHostConnection(7, host);
    ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_SEND_DATA, 7, bytesOf("x"))));
    EXPECT_EQ(textOf(talked.receive(1)), "x");
    talked.close();
    const auto notice = service.waitMessage(Proxy::PMT_CONNECTION_CONTROL, 7);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->connectionStatus(), statusClosed);
}

TEST_F(ServiceTest, UnansweredConnectTimesOutWithAResultAndANotice)
{
    // A listener whose accept queue (one place) is full drops further attempts.
    LoopbackServer host(0);
    LoopbackClient filler(host.port());

    // A one-second connect time-out: the test waits it out.
    ASSERT_TRUE(service.terminal().send(connectionRequest(8, "127.0.0.1", static_cast<uint16_t>(host.port()), 1, kSerial)));
    const auto result = service.waitMessage(Proxy::PMT_CONNECTION_RESULT, 8, 8s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->connectionStatus(), statusClosed);
    const auto notice = service.waitMessage(Proxy::PMT_CONNECTION_CONTROL, 8);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->connectionStatus(), statusClosed);
}

TEST_F(ServiceTest, DataForAnUnknownConnectionIsAnsweredWithAClose)
{
    ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_SEND_DATA, 999, bytesOf("x"))));
    const auto notice = service.waitMessage(Proxy::PMT_CONNECTION_CONTROL, 999);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->connectionStatus(), statusClosed);
}

// The terminal closes, or reuses, an id whose connect is still running: the
// old connect must not report anything once it completes.
TEST_F(ServiceTest, ClosingOrReplacingAConnectingHostLeavesNoResultForIt)
{
    LoopbackServer hung(0);
    LoopbackClient filler(hung.port());
    LoopbackServer good;
    auto& terminal = service.terminal();
    const auto hungPort = static_cast<uint16_t>(hung.port());

    ASSERT_TRUE(terminal.send(connectionRequest(20, "127.0.0.1", hungPort, 1, kSerial)));
    ASSERT_TRUE(terminal.send(connectionStatus(20, Proxy::PMT_CONNECTION_CONTROL, statusClosed, kSerial)));
    ASSERT_TRUE(terminal.send(connectionRequest(21, "127.0.0.1", hungPort, 1, kSerial)));
    ASSERT_TRUE(terminal.send(connectionRequest(21, "127.0.0.1", static_cast<uint16_t>(good.port()), 3, kSerial)));
    const auto replaced = service.waitMessage(Proxy::PMT_CONNECTION_RESULT, 21);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->connectionStatus(), statusConnected);

    // Free the host's queue: the old connects would complete (or time out,
    // after the one second they asked for) now.
    auto first = hung.accept(1s);
    EXPECT_FALSE(service.waitMessage(Proxy::PMT_CONNECTION_RESULT, 20, 2s));
    EXPECT_FALSE(service.waitMessage(Proxy::PMT_CONNECTION_RESULT, 21, 1s));
    EXPECT_FALSE(service.waitMessage(Proxy::PMT_CONNECTION_CONTROL, std::nullopt, 1s));
}

// A host that closed before the terminal sent anything: the terminal learns
// of it at its next data, which gets the answer for an unknown id.
TEST_F(ServiceTest, DataForAHostThatAlreadyClosedIsAnsweredWithAClose)
{
    LoopbackServer host;
    auto quiet = openHostConnection(22, host);
    quiet.close();
    ASSERT_TRUE(service.waitLog("[Lan service] Close client connection"));
    ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_SEND_DATA, 22, bytesOf("late"))));
    const auto notice = service.waitMessage(Proxy::PMT_CONNECTION_CONTROL, 22);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->connectionStatus(), statusClosed);
}

// A host that stops reading must not hold the dispatcher, the only reader of
// the line: the terminal's keep-alive is still answered, and that host alone
// is closed.
TEST_F(ServiceTest, AHostThatStopsReadingHoldsNothingElse)
{
    LoopbackServer host;
    auto deaf = openHostConnection(23, host);
    const Bytes chunk(60000, 'x');
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_SEND_DATA, 23, chunk)));
    ASSERT_TRUE(service.terminal().send(keepAlive(std::nullopt)));
    EXPECT_TRUE(service.waitMessage(Proxy::PMT_EVENT_ACCESS));
    const auto notice = service.waitMessage(Proxy::PMT_CONNECTION_CONTROL, 23);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->connectionStatus(), statusClosed);
}

// A connection whose thread cannot be started is closed, and the service goes on.
TEST_F(ServiceTest, AConnectionWithoutAThreadIsClosedAndTheServiceGoesOn)
{
    ThreadLimit limit(service.pid());
    if (!limit.held())
        GTEST_SKIP() << "no pids cgroup to limit the service's threads";
    LoopbackClient refused(service.cashierPort());
    EXPECT_TRUE(refused.receiveUntilClosed(5s).empty());
    EXPECT_TRUE(refused.peerClosed());
    EXPECT_TRUE(service.waitLog("[Event client] Cannot start the connection thread"));

    LoopbackServer host;
    ASSERT_TRUE(service.terminal().send(connectionRequest(24, "127.0.0.1", static_cast<uint16_t>(host.port()), 3, kSerial)));
    const auto result = service.waitMessage(Proxy::PMT_CONNECTION_RESULT, 24);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->connectionStatus(), statusClosed);

    limit.lift();
    LoopbackClient pos(service.cashierPort());
    pos.send("after");
    const auto forwarded = service.waitMessage(Proxy::PMT_EVENT_DATA);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->payload, bytesOf("after"));
}

// Quick re-plugs must leave exactly one reader on the line: numbered data
// then reaches the host complete and in order.
TEST_F(ServiceTest, QuickReplugsLeaveOneReaderOnTheLine)
{
    auto& terminal = service.terminal();
    for (const auto replugAfter : {0ms, 50ms, 200ms}) {
        terminal.unplug();
        std::this_thread::sleep_for(replugAfter); // the fault itself, not a wait for a condition
        terminal.plugIn();
    }
    bool answered = false;
    for (int attempt = 0; attempt < 10 && !answered; ++attempt)
        answered = terminal.send(keepAlive(std::nullopt)) && service.waitMessage(Proxy::PMT_EVENT_ACCESS, std::nullopt, 1s);
    ASSERT_TRUE(answered);
    EXPECT_EQ(service.logCount("[SerialPort] Data reading..."),
              service.logCount("[SerialPort] SerialPortProcess stop") + 1)
        << "readers started and not ended";

    LoopbackServer host;
    auto connection = openHostConnection(30, host);
    std::string sent;
    for (uint32_t packet = 0; packet < 150; ++packet) {
        const std::string chunk = "<" + std::to_string(packet) + ">";
        ASSERT_TRUE(terminal.send(dataControlMessage(30, packet, bytesOf(chunk))));
        sent += chunk;
    }
    EXPECT_EQ(textOf(connection.receive(sent.size())), sent);
}

// The POS gave up on a sale and sent the next operation: the terminal's late
// answer to the sale must not complete the next operation.
TEST_F(ServiceTest, ALateAnswerNeverReachesTheNextOperation)
{
    auto saleConnection = std::make_unique<LoopbackClient>(service.cashierPort());
    const auto sale = requestFrom(*saleConnection, "sale");
    ASSERT_TRUE(sale);
    saleConnection.reset();
    ASSERT_TRUE(service.waitLog("[Event client] =============== Operation end ==============="));

    LoopbackClient reversal(service.cashierPort());
    const auto next = requestFrom(reversal, "reversal");
    ASSERT_TRUE(next);
    expectOnlyTheCurrentAnswer(sale->connectionId, next->connectionId, reversal);
    // A terminal that echoes no identifier still reaches the operation in process.
    ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_EVENT_DATA, 0, bytesOf("!"))));
    EXPECT_EQ(textOf(reversal.receive(1)), "!");
}

// The service was killed during a sale and started again: the terminal's
// answer to that sale must not complete the new process's first operation,
// also when the sale's identifier was drawn between two earlier operations.
TEST_F(ServiceTest, ALateAnswerFromBeforeARestartNeverReachesTheNextOperation)
{
    size_t starts = 1;
    for (const size_t earlier : {size_t{0}, CashierClient::kDrawnAhead + 6}) {
        for (size_t i = 0; i < earlier; ++i) {
            LoopbackClient operation(service.cashierPort());
            ASSERT_TRUE(requestFrom(operation, "earlier"));
        }
        auto saleConnection = std::make_unique<LoopbackClient>(service.cashierPort());
        const auto sale = requestFrom(*saleConnection, "sale");
        ASSERT_TRUE(sale);
        ASSERT_TRUE(service.stop(SIGKILL));
        saleConnection.reset();
        service.relaunch();
        ASSERT_TRUE(service.waitLog("[SerialPort] Data reading...", ++starts));

        LoopbackClient next(service.cashierPort());
        const auto nextRequest = requestFrom(next, "next");
        ASSERT_TRUE(nextRequest);
        expectOnlyTheCurrentAnswer(sale->connectionId, nextRequest->connectionId, next);
    }
}

// Without a line a sale cannot reach the terminal: the POS hears it at once
// instead of after its own time-out.
TEST_F(ServiceTest, ASaleWithoutALineIsClosedAtOnce)
{
    service.terminal().unplug();
    ASSERT_TRUE(service.waitLog("[Proxy service] Close port"));
    LoopbackClient pos(service.cashierPort());
    pos.send("sale");
    EXPECT_TRUE(pos.receiveUntilClosed(3s).empty());
    EXPECT_TRUE(pos.peerClosed());
    EXPECT_TRUE(service.waitLog("[Event client] SerialPort write PMT_EVENT_DATA error: "));
}

TEST_F(ServiceTest, CashierBytesReachTheTerminalAndTheAnswerComesBack)
{
    LoopbackClient pos(service.cashierPort());
    const std::string request = "POST /api/1/ecr/transaction HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
    pos.send(request);
    const auto forwarded = service.waitMessage(Proxy::PMT_EVENT_DATA);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->payload, bytesOf(request));

    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_EVENT_DATA, forwarded->connectionId, bytesOf(answer))));
    EXPECT_EQ(textOf(pos.receive(answer.size())), answer);
}

TEST_F(ServiceTest, SecondCashierConnectionWaitsForTheFirstOrIsRefused)
{
    auto first = std::make_unique<LoopbackClient>(service.cashierPort());
    first->send(posRequest("first"));
    ASSERT_TRUE(service.waitMessage(Proxy::PMT_EVENT_DATA));

    LoopbackClient refused(service.cashierPort());
    refused.send("refused");
    EXPECT_TRUE(refused.receiveUntilClosed(8s).empty());
    EXPECT_TRUE(refused.peerClosed());
    EXPECT_EQ(service.logCount("[Event client] Last operation still in process, close connection"), 1u);

    LoopbackClient waiting(service.cashierPort());
    waiting.send("second");
    ASSERT_TRUE(service.waitLog("[Event client] Last operation in process, start waiting", 2));
    first.reset();
    const auto forwarded = service.waitMessage(Proxy::PMT_EVENT_DATA);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->payload, bytesOf("second"));
}

// The lowest descriptor number `pid` has free.
int lowestFreeDescriptor(pid_t pid)
{
    std::set<int> used;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        used.insert(std::stoi(entry.path().filename().string()));
    int free = 0;
    while (used.count(free) != 0)
        ++free;
    return free;
}

TEST_F(ServiceTest, CashierPortKeepsAcceptingAfterADescriptorShortage)
{
#ifdef KIV_SANITIZED
    GTEST_SKIP() << "the sanitizers' checks open descriptors of their own and fail without them";
#endif
    rlimit limit{};
    ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    // Every descriptor in use, as in a real shortage. A lower limit would also
    // fail the waits on the descriptors it has (poll refuses more than the
    // limit), which no real shortage does.
    const rlimit full{static_cast<rlim_t>(lowestFreeDescriptor(service.pid())), limit.rlim_max};
    ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, &full, nullptr), 0);
    LoopbackClient pos(service.cashierPort());
    const bool refused = service.waitLog("[Proxy service]: accept() failed: Too many open files (port " +
                                         std::to_string(service.cashierPort()) + ")");
    prlimit(service.pid(), RLIMIT_NOFILE, &limit, nullptr);
    EXPECT_TRUE(refused);

    pos.send("after the shortage");
    const auto forwarded = service.waitMessage(Proxy::PMT_EVENT_DATA);
    ASSERT_TRUE(forwarded) << service.log();
    EXPECT_EQ(forwarded->payload, bytesOf("after the shortage"));
}

// A time-out outside its range means the default, logged at the start: 0
// would leave every writer waiting for ever on one lost confirmation.
TEST(ServiceConfirmation, ATimeOutOutsideItsRangeMeansTheDefault)
{
    SimulatorOptions terminal = RunningService::quietTerminal();
    // The line whose writes wait for a confirmation.
    terminal.protocol = LineProtocol::Confirmed;
    RunningService service(terminal);
    ASSERT_TRUE(service.start({{"ConfirmationTimeout", "0"}})) << service.log();
    EXPECT_EQ(service.logCount("[Proxy config] ConfirmationTimeout: 0 is not used as written; the service uses 3000 "
                               "(100 to 9999 milliseconds; 3000 otherwise)"),
              1u)
        << service.log();
    ASSERT_TRUE(service.terminal().send(keepAlive(std::nullopt)));
    const auto answer = service.waitMessage(Proxy::PMT_EVENT_ACCESS);
    ASSERT_TRUE(answer);
    EXPECT_EQ(proxyInformationFault(answer->payload, 3000), "");

    service.terminal().setSilent(true);
    {
        LoopbackClient lost(service.cashierPort());
        lost.send("lost");
        ASSERT_TRUE(service.terminal().waitMessage([](const TunnelMessage& m) { return m.payload == bytesOf("lost"); }, 10s));
    }
    service.terminal().setSilent(false);
    LoopbackClient next(service.cashierPort());
    next.send("next");
    EXPECT_TRUE(service.terminal().waitMessage([](const TunnelMessage& m) { return m.payload == bytesOf("next"); }, 20s));
}

TEST_F(ServiceTest, UnplugStopsTheSerialServiceAndPlugReopensIt)
{
    service.terminal().unplug();
    EXPECT_TRUE(service.waitLog(std::string("[PORT MONITORING] [ACM DISCONNECTED] port: ") + RunningService::kDeviceName));
    EXPECT_TRUE(service.waitLog("[Proxy service] Service stop"));
    EXPECT_TRUE(service.waitLog("[Proxy service] Close port"));
    EXPECT_TRUE(service.waitLog("[SerialPort] SerialPortProcess stop"));

    service.terminal().plugIn();
    EXPECT_TRUE(service.waitLog(std::string("[PORT MONITORING] [ACM CONNECTED] port: ") + RunningService::kDeviceName));
    EXPECT_TRUE(service.waitLog("[SerialPort] Data reading...", 2));
    ASSERT_TRUE(service.terminal().send(keepAlive(std::nullopt)));
    EXPECT_TRUE(service.waitMessage(Proxy::PMT_EVENT_ACCESS));
}

// A POS connection that sends nothing cannot hold the one operation: it is
// closed after the request time-out, and the next sale goes through.
TEST(ServiceCashier, ASilentConnectionIsClosedAfterTheRequestTimeOut)
{
    RunningService service;
    ASSERT_TRUE(service.start({{"CashierRequestTimeout", "1"}})) << service.log();
    LoopbackClient silent(service.cashierPort());
    EXPECT_TRUE(silent.receiveUntilClosed(5s).empty());
    EXPECT_TRUE(silent.peerClosed());
    EXPECT_EQ(service.logCount("[Event client] Nothing received within 1 s, close connection"), 1u);

    LoopbackClient pos(service.cashierPort());
    pos.send("sale");
    EXPECT_TRUE(service.waitMessage(Proxy::PMT_EVENT_DATA));
}

// A POS connection that keeps its request coming a byte at a time, or sends
// a header that never ends, cannot hold the one operation: it is told why and
// closed, and the next sale goes through.
TEST(ServiceCashier, ARequestThatStallsOrOverflowsIsClosedAndTheNextSaleGoesThrough)
{
    RunningService service;
    ASSERT_TRUE(service.start({{"CashierChunkTimeout", "2"}})) << service.log();
    const std::string begun = "POST /api/1/ecr/transaction HTTP/1.1\r\nContent-Length: 100\r\n\r\n{";
    struct Case {
        const char* name;
        std::string sent;
        bool trickle; // a byte every 3 s after `sent`
        const char* reply;
        const char* logged;
    };
    const Case cases[] = {
        {"trickle", begun, true, "HTTP/1.1 408 Request Timeout\r\n",
         "[Event client] Request incomplete, nothing more of it within 2 s, close connection"},
        // One byte over 64 KiB and no more, so every byte is read before the
        // close and the answer is not lost to a reset.
        {"header over the cap", "POST / HTTP/1.1\r\nX: " + std::string(65517, 'a'), false,
         "HTTP/1.1 400 Bad Request\r\n", "[Event client] Bad request (header section over 65536 bytes), close connection"},
    };
    size_t operations = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A connection arriving during the last operation would wait for it.
        ASSERT_TRUE(service.waitLog("[Event client] =============== Operation end", operations));
        LoopbackClient pos(service.cashierPort());
        pos.send(c.sent);
        std::vector<uint8_t> heard;
        for (int i = 0; i < 5 && !pos.peerClosed(); ++i) {
            const auto some = pos.receive(SIZE_MAX, 3s);
            heard.insert(heard.end(), some.begin(), some.end());
            if (!c.trickle || pos.peerClosed())
                break;
            try {
                pos.send(std::string("\""));
            } catch (const std::runtime_error&) {
                break; // closed meanwhile
            }
        }
        EXPECT_TRUE(pos.peerClosed());
        EXPECT_EQ(textOf(heard).rfind(c.reply, 0), 0u) << textOf(heard);
        EXPECT_TRUE(service.waitLog(c.logged)) << service.log();

        LoopbackClient next(service.cashierPort());
        const std::string request = posRequest(c.name);
        next.send(request);
        EXPECT_TRUE(service.terminal().waitMessage([&](const TunnelMessage& m) { return m.payload == bytesOf(request); }, 10s));
        operations += 2;
    }
}

// A program that opens connection after connection beyond the 16 served at
// once gets them closed without a log line for each.
TEST(ServiceCashier, ConnectionsBeyondTheCapAreRefusedWithOneLineAMinute)
{
    RunningService service;
    ASSERT_TRUE(service.start()) << service.log();
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (int i = 0; i < 16; ++i)
        held.push_back(std::make_unique<LoopbackClient>(service.cashierPort()));
    for (int i = 0; i < 10; ++i) {
        LoopbackClient beyond(service.cashierPort());
        EXPECT_TRUE(beyond.receiveUntilClosed(5s).empty());
        EXPECT_TRUE(beyond.peerClosed());
    }
    EXPECT_EQ(service.logCount("[Event client]: refused connection from 127.0.0.1: 16 connections already\n"), 1u)
        << service.log();
}

// The POS waits for the customer once its request is complete: no chunk
// time-out cuts that wait.
TEST(ServiceCashier, AnAnswerSlowerThanTheChunkTimeOutStillReachesThePos)
{
    RunningService service;
    ASSERT_TRUE(service.start({{"CashierChunkTimeout", "1"}})) << service.log();
    LoopbackClient pos(service.cashierPort());
    const std::string request = posRequest(R"({"request":{"operation":"sale","amount":"1500"}})");
    // In two chunks, the header first, as a client that writes it apart does.
    const size_t headerEnd = request.find("\r\n\r\n") + 4;
    pos.send(request.substr(0, headerEnd));
    ASSERT_TRUE(service.terminal().waitMessage([&](const TunnelMessage& m) {
        return m.payload == bytesOf(request.substr(0, headerEnd));
    }, 10s));
    pos.send(request.substr(headerEnd));
    const auto body = service.waitMessage(Proxy::PMT_EVENT_DATA);
    ASSERT_TRUE(body);

    // The customer takes three chunk time-outs to pay.
    EXPECT_TRUE(pos.receive(1, 3s).empty());
    ASSERT_FALSE(pos.peerClosed()) << service.log();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_EVENT_DATA, body->connectionId, bytesOf(answer))));
    EXPECT_EQ(textOf(pos.receive(answer.size())), answer);
    EXPECT_EQ(service.logCount("close connection"), 0u) << service.log();
}

TEST(ServiceStart, BusyCashierPortEndsTheService)
{
    RunningService service;
    LoopbackServer other;
    EXPECT_FALSE(service.start({{"ServerPort", std::to_string(other.port())}}));
    EXPECT_EQ(service.waitExit(), 1);
    EXPECT_EQ(service.logCount("[Proxy service] Can't bind proxy service socket with port " + std::to_string(other.port()) +
                               ". Error 3 \n"),
              1u)
        << service.log();
}

TEST(ServiceDiscovery, AutoDetectionFindsTheTerminalByItsProbeAnswer)
{
    RunningService service;
    ASSERT_TRUE(service.start({{"AutoDetect", "yes"}})) << service.log();
    EXPECT_EQ(service.logCount("[Proxy service] Auto detect start"), 1u);
    EXPECT_EQ(service.logCount(std::string("[Proxy service] Serial port '/dev/") + RunningService::kDeviceName + "' is open"), 1u)
        << service.log();
    ASSERT_TRUE(service.terminal().send(keepAlive(std::nullopt)));
    EXPECT_TRUE(service.waitMessage(Proxy::PMT_EVENT_ACCESS));
}

} // namespace
