// The moments in between: a service that looks for its terminal, a stop
// with a sale in process, a line reader that failed on its own, a chunk
// whose delivery is unknown.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

#include "tests/service/RunningService.h"
#include "tests/support/LoopbackClient.h"

namespace {

using namespace kiv_test;
using namespace terminal_sim;

const char* const kWriteError = "[Event client] SerialPort write PMT_EVENT_DATA error: ";

// A terminal on a name the port search never probes and the device watch
// never reports: only what the test does makes the service find it.
SimulatorOptions hiddenTerminal(const std::string& name)
{
    SimulatorOptions options = RunningService::quietTerminal();
    options.linkPath = "/dev/" + name;
    return options;
}

// A link in /dev the test removes again, as a device plugged in.
class DeviceLink {
public:
    DeviceLink(const std::string& name, const std::string& target) : _path("/dev/" + name)
    {
        ::unlink(_path.c_str());
        if (::symlink(target.c_str(), _path.c_str()) != 0)
            throw std::runtime_error("cannot link " + _path);
    }
    ~DeviceLink() { ::unlink(_path.c_str()); }
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

private:
    std::string _path;
};

// A POS request while the service has no line is closed at once with the
// write error, never held until the line comes.
void expectClosedAtOnce(RunningService& service, const std::string& request)
{
    const size_t errorsBefore = service.logCount(kWriteError);
    LoopbackClient pos(service.cashierPort());
    pos.send(request);
    EXPECT_TRUE(pos.receiveUntilClosed(2s).empty());
    EXPECT_TRUE(pos.peerClosed()) << service.log();
    EXPECT_TRUE(service.waitLog(kWriteError, errorsBefore + 1)) << service.log();
}

TEST(ServiceSearch, ASaleWhileTheConfiguredDeviceIsMissingIsClosedAtOnce)
{
    RunningService service;
    service.launch({{"SerialPortName", "ttyNONE4"}});
    ASSERT_TRUE(service.waitLog("[Proxy service] Can't open serial port, name: /dev/ttyNONE4")) << service.log();
    expectClosedAtOnce(service, "sale");
    // Still looking, and still closing every sale at once.
    expectClosedAtOnce(service, "another sale");
}

TEST(ServiceSearch, ASalePostedDuringTheProbeSearchIsNeverSentLater)
{
    RunningService service(hiddenTerminal("kivProbeHidden"));
    service.launch({{"AutoDetect", "yes"}});
    ASSERT_TRUE(service.waitLog("[Proxy service] Can't detect serial port. Reopening...")) << service.log();
    expectClosedAtOnce(service, "stale sale");

    // The terminal appears where the search looks: it is found, and the
    // request the POS gave up on never reaches it.
    const DeviceLink plugged("ttyACM78", service.terminal().slavePath());
    ASSERT_TRUE(service.waitLog("[SerialPort] Data reading...")) << service.log();
    ASSERT_TRUE(service.terminal().send(keepAlive(std::nullopt)));
    ASSERT_TRUE(service.waitMessage(Proxy::PMT_EVENT_ACCESS));
    LoopbackClient pos(service.cashierPort());
    pos.send("fresh sale");
    const auto forwarded = service.waitMessage(Proxy::PMT_EVENT_DATA);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(textOf(forwarded->payload), "fresh sale");
}

// A sale in process when the stop comes is finished: its answer reaches the
// POS, a sale that comes meanwhile is closed before it is sent, and the
// process ends with status 0 once the POS is done.
TEST(ServiceStop, TheSaleInProcessEndsBeforeTheServiceStops)
{
    RunningService service;
    ASSERT_TRUE(service.start()) << service.log();
    LoopbackClient sale(service.cashierPort());
    sale.send(posRequest("sale"));
    const auto forwarded = service.waitMessage(Proxy::PMT_EVENT_DATA);
    ASSERT_TRUE(forwarded);

    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    ASSERT_TRUE(service.waitLog("[Proxy service] Waiting up to 90 s for the operation in process")) << service.log();
    LoopbackClient late(service.cashierPort());
    late.send("late sale");
    EXPECT_TRUE(late.receiveUntilClosed(2s).empty());
    EXPECT_TRUE(late.peerClosed());
    EXPECT_TRUE(service.waitLog("[Event client] The service is stopping, close connection")) << service.log();

    ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_EVENT_DATA, forwarded->connectionId, bytesOf("approved"))));
    EXPECT_EQ(textOf(sale.receive(8)), "approved");
    sale.close();
    EXPECT_EQ(service.waitExit(), 0) << service.log();
    EXPECT_EQ(service.logCount("[Proxy service] No operation in process"), 1u);
    EXPECT_FALSE(service.terminal().waitMessage([](const TunnelMessage& m) { return m.payload == bytesOf("late sale"); }, 0ms));
}

TEST(ServiceStop, AnIdleServiceStopsOnEitherSignal)
{
    // Quiet, the line stays in confirmed frames; the terminal's keep-alives
    // switch it to packets, which another reader serves.
    SimulatorOptions packets = RunningService::quietTerminal();
    packets.keepAliveInterval = 50ms;
    for (const SimulatorOptions& terminal : {RunningService::quietTerminal(), packets}) {
        for (const int signal : {SIGTERM, SIGINT}) {
            RunningService service(terminal);
            ASSERT_TRUE(service.start()) << service.log();
            if (terminal.keepAliveInterval.count() > 0) {
                ASSERT_TRUE(waitFor([&] { return service.terminal().stats().line.messagesReceived > 0; }))
                    << service.log();
            }
            ASSERT_EQ(::kill(service.pid(), signal), 0);
            EXPECT_EQ(service.waitExit(), 0) << service.log();
            EXPECT_EQ(service.logCount("[Proxy service] Serial port closed, service stopped"), 1u) << service.log();
            // The line closed on purpose: its reader's end is no fault.
            EXPECT_EQ(service.logCount("[error]"), 0u) << service.log();
        }
    }
}

TEST(ServiceStop, ASecondSignalEndsTheWaitAtOnce)
{
    RunningService service;
    ASSERT_TRUE(service.start()) << service.log();
    LoopbackClient sale(service.cashierPort());
    sale.send(posRequest("sale"));
    ASSERT_TRUE(service.waitMessage(Proxy::PMT_EVENT_DATA));
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    ASSERT_TRUE(service.waitLog("[Proxy service] Waiting up to")) << service.log();
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(service.waitExit(), 0) << service.log();
    EXPECT_EQ(service.logCount("[Proxy service] Second stop signal, stopping at once"), 1u) << service.log();
}

TEST(ServiceStop, TheWaitForTheSaleEndsAfterStopTimeout)
{
    RunningService service;
    ASSERT_TRUE(service.start({{"StopTimeout", "1"}})) << service.log();
    LoopbackClient sale(service.cashierPort());
    sale.send(posRequest("sale"));
    ASSERT_TRUE(service.waitMessage(Proxy::PMT_EVENT_DATA));
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(service.waitExit(), 0) << service.log();
    EXPECT_EQ(service.logCount("[Proxy service] The operation in process did not end within 1 s"), 1u) << service.log();
}

// The line vanishes without a device event (a name the watch ignores): the
// confirmation time-out's reopen fails and the reader ends on its own. The
// supervisor replaces it once the device is back.
TEST(ServiceLine, AReaderThatEndsOnItsOwnIsReplaced)
{
    RunningService service(hiddenTerminal("kivLineNoEvents"));
    ASSERT_TRUE(service.start({{"SerialPortName", "kivLineNoEvents"}, {"ConfirmationTimeout", "500"}})) << service.log();
    service.terminal().unplug();
    LoopbackClient pos(service.cashierPort());
    pos.send("sale");
    ASSERT_TRUE(service.waitLog("[Proxy service] Serial port reader ended on its own, reopening the port")) << service.log();
    service.terminal().plugIn();
    ASSERT_TRUE(service.waitLog("[SerialPort] Data reading...", 2)) << service.log();
    ASSERT_TRUE(service.terminal().send(keepAlive(std::nullopt)));
    EXPECT_TRUE(service.waitMessage(Proxy::PMT_EVENT_ACCESS));
}

// A chunk the terminal did not confirm in time may still have reached it:
// the POS connection stays open for the answer.
TEST(ServiceConfirmation, AnUnconfirmedSaleStillGetsItsAnswer)
{
    RunningService service;
    // The test waits out the confirmation time-out: a short one.
    ASSERT_TRUE(service.start({{"ConfirmationTimeout", "1000"}})) << service.log();
    service.terminal().setSilent(true);
    LoopbackClient sale(service.cashierPort());
    sale.send(posRequest("sale"));
    const auto heard = service.waitMessage(Proxy::PMT_EVENT_DATA);
    ASSERT_TRUE(heard);
    ASSERT_TRUE(service.waitLog(kWriteError, 1, 20s)) << service.log();

    service.terminal().setSilent(false);
    ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_EVENT_DATA, heard->connectionId, bytesOf("approved"))));
    EXPECT_EQ(textOf(sale.receive(8)), "approved") << service.log();
    sale.close();

    LoopbackClient next(service.cashierPort());
    next.send("next");
    // The silent terminal still heard the repeats of "sale"; look past them.
    EXPECT_TRUE(service.terminal().waitMessage([](const TunnelMessage& m) { return m.payload == bytesOf("next"); }, 15s));
}

} // namespace
