/*
 * Drives a TerminalSimulator against a ServiceEnd, which writes and reads raw bytes on the line as
 * the service would, in both line protocols. In the confirmed protocol a frame is a length, the
 * tunnel message and a two-byte check, answered by FE06 or FE15. In the packet protocol a packet
 * is FEFD, a length, an eight-byte id, the message and a check, acknowledged by FEFC plus the id.
 * Tests cover the link that follows plug and unplug, resends after refusal or silence, the fault
 * switches and their clearing, keep-alive answers and in-order sends. Each test calls start()
 * before a ServiceEnd opens slavePath().
 */
#include <filesystem>
#include "tools/terminal-sim/TerminalSimulator.h"

#include "Hex.h"
#include "ProxyInformation.h"
#include "ServiceEnd.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace terminal_sim;
using namespace std::chrono_literals;

namespace {

// Frames and packets as the service writes them.
const char* const probeFrame = "000E 000A0035 0000000000000000 0031";
// 0x0011 is 17: the 15-byte message plus the 2-byte check. The whole frame is 19 bytes, the count
// the tests read.
const char* const dataFrame258 = "0011 000D0001 0000000000000102 414243 405D";
const char* const closeNotice5 = "001B 0002 0000000000000005 C304FFFFFFFD C109 313233343536373839";
// 0x0027 is 39: the 8-byte id 1122334455667788, the 29-byte close notice and the 2-byte check.
// With FEFD and the length the packet is 43 bytes.
const char* const closeNoticePacket =
    "FEFD 0027 1122334455667788 001B0002 0000000000000005 C304FFFFFFFD C109313233343536373839 FC49";

// The tests read exact byte counts, and the keep-alive test shows that a non-zero interval puts
// unprompted keep-alives on the line, so the interval is zero here.
SimulatorOptions quietOptions(LineProtocol protocol)
{
    SimulatorOptions options;
    options.protocol = protocol;
    options.keepAliveInterval = 0ms;
    return options;
}

// readlink does not terminate the buffer, so the string is built from the n bytes returned. An
// error gives an empty string.
std::string linkTarget(const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof(target));
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// lstat looks at the link itself, so a link whose target is gone still counts as existing.
bool exists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Makes a directory from the mkdtemp pattern and removes it with all its content when the object
// goes out of scope.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/kiv-terminal-sim-XXXXXX";
        _path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(_path); }
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// Bounds every wait on a send result to five seconds, so a hung send fails the test instead of
// blocking it.
bool ready(std::future<bool>& result)
{
    return result.wait_for(5s) == std::future_status::ready;
}

} // namespace

TEST(TerminalSimulator, LinkFollowsTheLine)
{
    TempDir dir;
    SimulatorOptions options = quietOptions(LineProtocol::Confirmed);
    options.linkPath = dir.path() + "/ttyACM7";
    TerminalSimulator simulator(options);
    simulator.start();
    EXPECT_EQ(simulator.slavePath(), linkTarget(options.linkPath));

    // A keep-alive is left pending on the confirmed line; unplug must resolve it to false, not
    // leave it waiting.
    std::future<bool> pending = simulator.sendAsync(keepAlive(std::nullopt));
    simulator.unplug();
    ASSERT_TRUE(ready(pending));
    EXPECT_FALSE(pending.get());
    EXPECT_FALSE(exists(options.linkPath));
    EXPECT_EQ("", simulator.slavePath());
    EXPECT_FALSE(simulator.send(keepAlive(std::nullopt)));

    // plugIn brings a new device and points the link at it again. The probe then shows that the
    // line answers through the link.
    simulator.plugIn();
    ASSERT_NE("", simulator.slavePath());
    EXPECT_EQ(simulator.slavePath(), linkTarget(options.linkPath));
    ServiceEnd service(options.linkPath);
    service.write(hexBytes(probeFrame));
    EXPECT_EQ(hexOf("FE06"), hexText(service.read(2)));

    // stop removes the link, as unplug does.
    simulator.stop();
    EXPECT_FALSE(exists(options.linkPath));
}

TEST(TerminalSimulator, ExistingFileIsNotReplacedByTheLink)
{
    TempDir dir;
    SimulatorOptions options = quietOptions(LineProtocol::Confirmed);
    options.linkPath = dir.path() + "/ttyACM7";
    // A regular file sits at the link path. start must throw instead of replacing it, and the
    // file's content must stay.
    std::ofstream(options.linkPath) << "keep";

    TerminalSimulator simulator(options);
    EXPECT_THROW(simulator.start(), std::system_error);
    std::string content;
    std::ifstream(options.linkPath) >> content;
    EXPECT_EQ("keep", content);
}

TEST(TerminalSimulator, ConfirmedFramesBothWays)
{
    TerminalSimulator simulator(quietOptions(LineProtocol::Confirmed));
    simulator.start();
    ServiceEnd service(simulator.slavePath());

    service.write(hexBytes(probeFrame));
    EXPECT_EQ(hexOf("FE06"), hexText(service.read(2)));
    // The accepted probe reaches waitMessage as an access-type message with an empty payload, and
    // it counts as a probe.
    const auto probe = simulator.waitMessage(5s);
    ASSERT_TRUE(probe);
    EXPECT_EQ(Proxy::PMT_EVENT_ACCESS, probe->type);
    EXPECT_TRUE(probe->payload.empty());
    EXPECT_EQ(1u, simulator.stats().probes);

    // Same frame with the last check byte changed, so the simulator rejects it and counts it as
    // bad.
    service.write(hexBytes("000E 000A0035 0000000000000000 0030")); // bad check
    EXPECT_EQ(hexOf("FE15"), hexText(service.read(2)));

    std::future<bool> sent = simulator.sendAsync(dataMessage(Proxy::PMT_SEND_DATA, 258, hexBytes("414243")));
    EXPECT_EQ(hexOf(dataFrame258), hexText(service.read(19)));
    // A rejection makes the simulator write the identical frame again; only the acceptance
    // resolves the future to true. Each of the three counters below records one of these steps.
    service.write(frameRejected);
    EXPECT_EQ(hexOf(dataFrame258), hexText(service.read(19)));
    service.write(frameAccepted);
    ASSERT_TRUE(ready(sent));
    EXPECT_TRUE(sent.get());

    const SimulatorStats stats = simulator.stats();
    EXPECT_EQ(1u, stats.line.badReceived);
    EXPECT_EQ(1u, stats.line.rejectionsReceived);
    EXPECT_EQ(1u, stats.line.repeatsSent);
}

TEST(TerminalSimulator, NonBtpPacketsBothWays)
{
    TerminalSimulator simulator(quietOptions(LineProtocol::NonBtp));
    simulator.start();
    ServiceEnd service(simulator.slavePath());

    std::future<bool> sent = simulator.sendAsync(connectionStatus(5, Proxy::PMT_CONNECTION_CONTROL, -3, "123456789"));
    // 4 + 0x27 = 43 bytes: FEFD, length, id, message and check.
    const Bytes packet = service.read(4 + 0x27);
    ASSERT_EQ(43u, packet.size());
    EXPECT_EQ(hexOf("FEFD 0027"), hexText(Bytes(packet.begin(), packet.begin() + 4)));
    EXPECT_EQ(hexOf(closeNotice5), hexText(Bytes(packet.begin() + 12, packet.end() - 2)));
    PacketId id;
    std::copy(packet.begin() + 4, packet.begin() + 12, id.begin());
    // Encoding again with the same id gives the same packet, so the check depends only on the id
    // and the message.
    EXPECT_EQ(hexText(encodePacket(id, hexBytes(closeNotice5))), hexText(packet));
    Bytes acknowledgement = hexBytes("FEFC");
    acknowledgement.insert(acknowledgement.end(), id.begin(), id.end());
    // The acknowledgement is FEFC plus the packet's own id, and it resolves the send.
    service.write(acknowledgement);
    ASSERT_TRUE(ready(sent));
    EXPECT_TRUE(sent.get());

    service.write(hexBytes(closeNoticePacket));
    // The simulator acknowledges the incoming packet with its id. The message then reaches
    // waitMessage with status -3, read from FFFFFFFD.
    EXPECT_EQ(hexOf("FEFC 1122334455667788"), hexText(service.read(10)));
    const auto close = simulator.waitMessage(5s);
    ASSERT_TRUE(close);
    EXPECT_EQ(5u, close->connectionId);
    EXPECT_EQ(-3, close->connectionStatus());

    // Unacknowledged: the same message again under a new identifier.
    std::future<bool> repeated = simulator.sendAsync(dataMessage(Proxy::PMT_EVENT_DATA, 0, hexBytes("6869")));
    // Each packet is 28 bytes: 4 header, 8 id, the 14-byte message and 2 check. The second read
    // waits up to 4 s for the repeat, which wraps the same message in a new id; acknowledging that
    // new id ends the send.
    const Bytes first = service.read(28);
    const Bytes second = service.read(28, 4s);
    ASSERT_EQ(28u, second.size());
    EXPECT_NE(hexText(Bytes(first.begin() + 4, first.begin() + 12)), hexText(Bytes(second.begin() + 4, second.begin() + 12)));
    EXPECT_EQ(hexText(Bytes(first.begin() + 12, first.end() - 2)), hexText(Bytes(second.begin() + 12, second.end() - 2)));
    Bytes secondAcknowledgement = hexBytes("FEFC");
    secondAcknowledgement.insert(secondAcknowledgement.end(), second.begin() + 4, second.begin() + 12);
    service.write(secondAcknowledgement);
    ASSERT_TRUE(ready(repeated));
    EXPECT_TRUE(repeated.get());
    EXPECT_EQ(1u, simulator.stats().line.repeatsSent);
}

TEST(TerminalSimulator, FaultSwitches)
{
    TerminalSimulator simulator(quietOptions(LineProtocol::Confirmed));
    simulator.start();
    ServiceEnd service(simulator.slavePath());
    const Bytes probe = hexBytes(probeFrame);

    // One frame is refused with FE15 and not delivered; the same probe then passes, and refused
    // counts one.
    simulator.refuseNextFrames(1);
    service.write(probe);
    EXPECT_EQ(hexOf("FE15"), hexText(service.read(2)));
    service.write(probe);
    EXPECT_EQ(hexOf("FE06"), hexText(service.read(2)));
    EXPECT_TRUE(simulator.waitMessage(5s));
    EXPECT_EQ(1u, simulator.stats().line.refused);

    // The frame is still delivered, but its answer is withheld.
    simulator.withholdAcknowledgements(1);
    service.write(probe);
    EXPECT_TRUE(simulator.waitMessage(5s));
    EXPECT_TRUE(service.silentFor(200ms));

    // The answer comes no sooner than the delay. The delay is reset to zero afterwards so later
    // steps are not slowed.
    simulator.setAnswerDelay(300ms);
    const auto before = std::chrono::steady_clock::now();
    service.write(probe);
    EXPECT_EQ(hexOf("FE06"), hexText(service.read(2)));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    simulator.setAnswerDelay(0ms);

    // Only the first transmission carries a wrong check, 40A2 instead of 405D. After the rejection
    // the repeat carries the right one.
    simulator.corruptNextCheck();
    std::future<bool> sent = simulator.sendAsync(dataMessage(Proxy::PMT_SEND_DATA, 258, hexBytes("414243")));
    EXPECT_EQ(hexOf("0011 000D0001 0000000000000102 414243 40A2"), hexText(service.read(19)));
    service.write(frameRejected);
    EXPECT_EQ(hexOf(dataFrame258), hexText(service.read(19)));
    service.write(frameAccepted);
    ASSERT_TRUE(ready(sent));
    EXPECT_TRUE(sent.get());

    // Silent mode still delivers what arrives but answers nothing.
    simulator.setSilent(true);
    service.write(probe);
    EXPECT_TRUE(simulator.waitMessage(5s));
    EXPECT_TRUE(service.silentFor(300ms));
}

TEST(TerminalSimulator, ClearingTheFaultsEndsEverySwitchAndACorruptionNotYetSent)
{
    TerminalSimulator simulator(quietOptions(LineProtocol::Confirmed));
    simulator.start();
    ServiceEnd service(simulator.slavePath());
    simulator.refuseNextFrames(3);
    simulator.withholdAcknowledgements(2);
    simulator.corruptNextCheck();
    simulator.setSilent(true);
    // Every switch set above, including the corruption not yet used, is undone. The probe and the
    // send below go through as if none had been set.
    simulator.clearFaults();

    service.write(hexBytes(probeFrame));
    EXPECT_EQ(hexOf("FE06"), hexText(service.read(2)));
    EXPECT_TRUE(simulator.waitMessage(5s));
    std::future<bool> sent = simulator.sendAsync(dataMessage(Proxy::PMT_SEND_DATA, 258, hexBytes("414243")));
    EXPECT_EQ(hexOf(dataFrame258), hexText(service.read(19)));
    service.write(frameAccepted);
    ASSERT_TRUE(ready(sent));
    EXPECT_TRUE(sent.get());
}

TEST(TerminalSimulator, KeepAliveAnswersAreChecked)
{
    SimulatorOptions options = quietOptions(LineProtocol::Confirmed);
    // A 100 ms interval with a timeout of 700, which each keep-alive carries in its json text.
    options.keepAliveInterval = 100ms;
    options.confirmationTimeout = 700;
    TerminalSimulator simulator(options);
    simulator.start();
    ServiceEnd service(simulator.slavePath());

    // While it is unconfirmed no further keep-alive goes out.
    const Bytes expected = encodeFrame(keepAlive(700));
    // The first keep-alive frame. Until the service accepts it, no other keep-alive follows.
    EXPECT_EQ(hexText(expected), hexText(service.read(expected.size())));

    // Sends zero-terminated proxy information for the given timeout as an access-type data
    // message, then expects FE06 and delivery.
    const auto answer = [&](int timeout) {
        const std::string information = proxyInformation(timeout);
        Bytes text(information.begin(), information.end());
        text.push_back(0);
        service.write(encodeFrame(dataMessage(Proxy::PMT_EVENT_ACCESS, 0, text)));
        EXPECT_EQ(hexOf("FE06"), hexText(service.read(2)));
        EXPECT_TRUE(simulator.waitMessage(5s));
    };
    answer(700);
    EXPECT_EQ(1u, simulator.stats().keepAliveAnswers);
    // 3000 differs from the configured 700, so this answer counts as bad.
    answer(3000);
    EXPECT_EQ(1u, simulator.stats().badKeepAliveAnswers);

    // Accepting the pending keep-alive lets the next one go out with the same bytes.
    service.write(frameAccepted);
    EXPECT_EQ(hexText(expected), hexText(service.read(expected.size())));
    EXPECT_GE(simulator.stats().keepAlivesSent, 2u);
}

TEST(TerminalSimulator, InOrderSendsWaitForEachAcknowledgement)
{
    TerminalSimulator simulator(quietOptions(LineProtocol::NonBtp));
    simulator.start();
    ServiceEnd service(simulator.slavePath());
    const Bytes first = dataMessage(Proxy::PMT_EVENT_DATA, 1, hexBytes("01"));
    const Bytes second = dataMessage(Proxy::PMT_EVENT_DATA, 1, hexBytes("02"));
    const auto acknowledge = [&service](const Bytes& packet) {
        Bytes acknowledgement = hexBytes("FEFC");
        acknowledgement.insert(acknowledgement.end(), packet.begin() + 4, packet.begin() + 12);
        service.write(acknowledgement);
    };

    std::future<bool> both = simulator.sendInOrderAsync({first, second});
    // Each read is first.size() + 14 bytes: header, id and check around the message. The 300 ms of
    // silence shows that the second message waits for the first one's acknowledgement.
    const Bytes packet = service.read(first.size() + 14);
    EXPECT_EQ(hexText(first), hexText(Bytes(packet.begin() + 12, packet.end() - 2)));
    EXPECT_TRUE(service.silentFor(300ms));
    acknowledge(packet);
    const Bytes next = service.read(second.size() + 14);
    ASSERT_EQ(second.size() + 14, next.size());
    EXPECT_EQ(hexText(second), hexText(Bytes(next.begin() + 12, next.end() - 2)));
    acknowledge(next);
    ASSERT_TRUE(ready(both));
    EXPECT_TRUE(both.get());

    std::future<bool> broken = simulator.sendInOrderAsync({first, second});
    EXPECT_EQ(first.size() + 14, service.read(first.size() + 14).size());
    // Unplugging while the first packet waits makes the whole sequence fail.
    simulator.unplug();
    ASSERT_TRUE(ready(broken));
    EXPECT_FALSE(broken.get());
}
