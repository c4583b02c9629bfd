// The control socket's commands, served by a StatusServer of the test's own
// on a socket in a temporary directory; the test process records the line's
// events itself, as the service's threads would.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "LibMisc/Pcapng.h"
#include "LibMisc/SocketIo.h"
#include "control/CaptureClient.h"
#include "control/CaptureSession.h"
#include "control/ControlSocket.h"
#include "control/StatusJson.h"
#include "control/StatusServer.h"
#include "serial/LineCapture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

using namespace kiv_proxy;
using namespace kiv_test;

// A client's end of the control socket.
class Connection {
public:
    explicit Connection(int descriptor) : _descriptor(descriptor) {}
    Connection(Connection&& other) noexcept : _descriptor(std::exchange(other._descriptor, -1)) {}
    ~Connection()
    {
        if (_descriptor >= 0)
            ::close(_descriptor);
    }
    int get() const { return _descriptor; }

private:
    int _descriptor;
};

StatusSnapshot fixedSnapshot()
{
    StatusSnapshot snapshot;
    snapshot.version = "0.0.15";
    snapshot.terminalConnected = true;
    snapshot.device = "/dev/ttyACM0";
    snapshot.protocol = "packets";
    return snapshot;
}

// Everything the server sends up to its close (at most `limit`), or what
// came by then.
std::string receiveAll(int socket, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || waitForEvents(socket, POLLIN, left) != WaitResult::Ready)
            return received;
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
        if (n <= 0 && !(n < 0 && errno == EAGAIN))
            return received;
        if (n > 0)
            received.append(chunk, static_cast<size_t>(n));
    }
}

struct Block {
    uint32_t type;
    std::string bytes;
};

// The stream cut into blocks; a part left over ends it as a block of type 0.
std::vector<Block> blocksOf(const std::string& stream)
{
    std::vector<Block> blocks;
    size_t offset = 0;
    while (stream.size() - offset >= 8) {
        const uint32_t length = pcapng::blockLength(stream.data() + offset);
        if (length < 12 || stream.size() - offset < length)
            break;
        uint32_t type;
        std::memcpy(&type, stream.data() + offset, sizeof type);
        blocks.push_back({type, stream.substr(offset, length)});
        offset += length;
    }
    if (offset != stream.size())
        blocks.push_back({0, stream.substr(offset)});
    return blocks;
}

// An enhanced packet block's record: its kind byte and bytes.
std::string recordOf(const Block& block)
{
    uint32_t captured;
    std::memcpy(&captured, block.bytes.data() + 20, sizeof captured);
    return block.bytes.substr(28, captured);
}

// The isb_ifdrop of a statistics block.
uint64_t droppedOf(const Block& block)
{
    uint16_t code;
    std::memcpy(&code, block.bytes.data() + 20, sizeof code);
    EXPECT_EQ(code, 5);
    uint64_t dropped;
    std::memcpy(&dropped, block.bytes.data() + 24, sizeof dropped);
    return dropped;
}

class ControlCommands : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    // A connection that sent `line` (nothing when empty).
    Connection ask(const std::string& line)
    {
        Connection socket(connectControlSocket(path));
        EXPECT_GE(socket.get(), 0) << std::strerror(errno);
        if (!line.empty()) {
            EXPECT_TRUE(sendAll(socket.get(), line.data(), line.size(), 1s));
        }
        return socket;
    }

    // A capture whose headers and first record arrived: it is attached.
    Connection startCapture(const std::string& line, std::string& received)
    {
        Connection socket = ask(line);
        EXPECT_TRUE(waitFor(
            [&] {
                char chunk[4096];
                const ssize_t n = ::recv(socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0)
                    received.append(chunk, static_cast<size_t>(n));
                const std::vector<Block> blocks = blocksOf(received);
                return blocks.size() >= 3 && blocks[2].type == pcapng::kEnhancedPacketType;
            },
            5s))
            << received;
        return socket;
    }

    LogCapture log; // first: outlives the server's threads
    TempDir dir;
    const std::string path = dir.path() + "/run/control";
    StatusServer server{path, "", fixedSnapshot};
};

TEST_F(ControlCommands, EachCommandGetsItsAnswerAndTheConnectionIsClosed)
{
    struct Case {
        const char* line;
        const char* answer; // nullptr: the status JSON
    };
    const Case cases[] = {
        {"status\n", nullptr},
        {"stats\n", "unknown command\n"},
        {"status \n", "unknown command\n"},
        {"capture 1\n", "unknown command\n"},
        {"capture x 0\n", "unknown command\n"},
        {"capture 1 0 0\n", "unknown command\n"},
        {"capture -1 0\n", "unknown command\n"},
    };
    for (const Case& c : cases) {
        const Connection socket = ask(c.line);
        const std::string answer = receiveAll(socket.get());
        if (c.answer) {
            EXPECT_EQ(answer, c.answer) << c.line;
            continue;
        }
        const std::optional<StatusSnapshot> status = statusFromJson(answer);
        ASSERT_TRUE(status) << answer;
        EXPECT_EQ(status->device, "/dev/ttyACM0");
    }
}

TEST_F(ControlCommands, ASilentClientOrALineTooLongIsClosedWithoutAnAnswer)
{
    const Connection silent = ask("");
    EXPECT_EQ(waitForEvents(silent.get(), POLLIN, 300ms), WaitResult::TimedOut) << "closed before its second";
    EXPECT_EQ(receiveAll(silent.get(), 3s), "");
    EXPECT_EQ(waitForEvents(silent.get(), POLLIN, 0ms), WaitResult::Ready) << "still open after 3 s";

    const Connection rambling = ask(std::string(200, 's'));
    EXPECT_EQ(receiveAll(rambling.get(), 3s), "");
    EXPECT_EQ(waitForEvents(rambling.get(), POLLIN, 0ms), WaitResult::Ready) << "still open after 3 s";
}

// Each of the four gets every record; a fifth is told why not, and status
// still answers meanwhile.
TEST_F(ControlCommands, FourCapturesRunAndTheFifthIsToldBusy)
{
    std::vector<std::string> received(line_capture::kMaxCaptures);
    std::vector<Connection> captures;
    for (std::string& stream : received)
        captures.push_back(startCapture("capture 0 0\n", stream));
    const Connection fifth = ask("capture 0 0\n");
    EXPECT_EQ(receiveAll(fifth.get()), "busy: 4 captures running\n");
    const Connection status = ask("status\n");
    EXPECT_TRUE(statusFromJson(receiveAll(status.get())));

    line_capture::recordEvent("closed");
    for (size_t i = 0; i < captures.size(); ++i) {
        ::shutdown(captures[i].get(), SHUT_WR);
        received[i] += receiveAll(captures[i].get());
        const std::vector<Block> blocks = blocksOf(received[i]);
        ASSERT_EQ(blocks.size(), 5u) << i;
        EXPECT_EQ(blocks[0].type, pcapng::kSectionHeaderType);
        EXPECT_EQ(blocks[1].type, pcapng::kInterfaceDescriptionType);
        EXPECT_EQ(recordOf(blocks[2]), "\x10" "capture began on /dev/ttyACM0");
        EXPECT_EQ(recordOf(blocks[3]), "\x10" "closed");
        EXPECT_EQ(blocks[4].type, pcapng::kInterfaceStatisticsType);
    }
}

// Every orderly end closes the file with its statistics, and the byte limit
// holds for the whole file, that block included.
TEST_F(ControlCommands, ACaptureEndsInOrderOnItsLimitsAndOnItsClientsEnd)
{
    const size_t headers = pcapng::sectionHeader("/dev/ttyACM0", operatingSystemName(), "kiv_proxy 0.0.15").size()
                           + pcapng::interfaceDescription(pcapng::kLinkTypeUser0, "/dev/ttyACM0", kInterfaceDescription).size();
    LineRecord event;
    event.bytes.assign(std::begin("capture began on /dev/ttyACM0"), std::end("capture began on /dev/ttyACM0") - 1);
    const size_t began = captureBlock(event).size();
    event.bytes.assign({'c', 'l', 'o', 's', 'e', 'd'});
    const size_t closed = captureBlock(event).size();
    const size_t statistics = pcapng::interfaceStatistics(0, 0).size();
    const size_t twoEvents = headers + began + 2 * closed + statistics;

    struct Case {
        std::string command;
        bool endInput;
        size_t events; // of the three recorded, those in the file
    };
    const Case cases[] = {
        {"capture 0 0\n", true, 3},
        {"capture 1 0\n", false, 3},
        {"capture 0 " + std::to_string(twoEvents) + "\n", false, 2},
        {"capture 0 " + std::to_string(twoEvents + closed - 1) + "\n", false, 2},
    };
    for (const Case& c : cases) {
        std::string received;
        const Connection capture = startCapture(c.command, received);
        for (int i = 0; i < 3; ++i)
            line_capture::recordEvent("closed");
        if (c.endInput)
            ::shutdown(capture.get(), SHUT_WR);
        received += receiveAll(capture.get());
        const std::vector<Block> blocks = blocksOf(received);
        ASSERT_EQ(blocks.size(), 3 + c.events + 1) << c.command;
        EXPECT_EQ(blocks.back().type, pcapng::kInterfaceStatisticsType) << c.command;
        EXPECT_EQ(droppedOf(blocks.back()), 0u);
        EXPECT_EQ(received.size(), headers + began + c.events * closed + statistics) << c.command;
    }
}

// The log's line that a capture began is what tells that one runs: what
// crosses the line once it is logged is in the capture. The gap this closed
// was narrow: twenty captures in a row showed it on the old code.
TEST_F(ControlCommands, WhatCrossesTheLineOnceTheCaptureIsLoggedIsInIt)
{
    const std::string began = "[Status] Capture of the line began (limits: 0 s, 0 bytes; 0 is none)";
    for (size_t i = 1; i <= 20; ++i) {
        const Connection capture = ask("capture 0 0\n");
        ASSERT_TRUE(log.waitFor(spdlog::level::info, began, i));
        line_capture::recordEvent("closed");
        ::shutdown(capture.get(), SHUT_WR);
        const std::vector<Block> blocks = blocksOf(receiveAll(capture.get()));
        // Headers, the capture's start, the event, its statistics.
        ASSERT_EQ(blocks.size(), 5u) << "capture " << i;
        EXPECT_EQ(recordOf(blocks[3]).substr(1), "closed"); // after its kind byte
    }
}

// The client that takes nothing holds up nobody: the records beyond its
// queue are dropped and counted, in the file as an event once it reads
// again and in its statistics at the end.
TEST_F(ControlCommands, ASlowClientLosesRecordsCountedAndNeverHoldsTheLine)
{
    std::string received;
    const Connection capture = startCapture("capture 0 0\n", received);
    // More than the socket, a batch in the session's hands and a full queue
    // hold together, however the session's takes fall.
    constexpr size_t kRecorded = 3 * CaptureQueue::kRecordLimit;
    const std::string text(1000, 'x');
    for (size_t i = 0; i < kRecorded; ++i)
        line_capture::recordEvent(text);
    ::shutdown(capture.get(), SHUT_WR);
    received += receiveAll(capture.get());

    const std::vector<Block> blocks = blocksOf(received);
    ASSERT_EQ(blocks.back().type, pcapng::kInterfaceStatisticsType);
    size_t delivered = 0;
    uint64_t droppedEvents = 0;
    for (size_t i = 3; i + 1 < blocks.size(); ++i) {
        const std::string record = recordOf(blocks[i]);
        if (record == "\x10" + text) {
            ++delivered;
        } else {
            ASSERT_EQ(record.rfind("\x10" "dropped ", 0), 0u) << record;
            droppedEvents += std::stoull(record.substr(9));
        }
    }
    EXPECT_GT(droppedEvents, 0u);
    EXPECT_EQ(delivered + droppedEvents, kRecorded);
    EXPECT_EQ(droppedOf(blocks.back()), droppedEvents);
}

TEST_F(ControlCommands, AClientThatStopsReadingIsCutOffAfterTheStallLimit)
{
    std::string received;
    const Connection capture = startCapture("capture 0 0\n", received);
    const std::string text(1000, 'x');
    // More than the socket holds: the session waits for room, then gives up.
    for (size_t i = 0; i < 1000; ++i)
        line_capture::recordEvent(text);
    EXPECT_EQ(waitForEvents(capture.get(), POLLRDHUP, StatusServer::kCaptureStallTimeout + 5s), WaitResult::Ready);
    received += receiveAll(capture.get());
    const std::vector<Block> blocks = blocksOf(received);
    EXPECT_NE(blocks.back().type, pcapng::kInterfaceStatisticsType);
}

// The service's stop cuts captures off at once: it never waits on a client.
TEST(ControlSocketStop, EndsACaptureAtOnce)
{
    LogCapture log;
    TempDir dir;
    const std::string path = dir.path() + "/control";
    auto server = std::make_unique<StatusServer>(path, "", fixedSnapshot);
    server->start();
    const Connection capture(connectControlSocket(path));
    ASSERT_GE(capture.get(), 0);
    ASSERT_TRUE(sendAll(capture.get(), "capture 0 0\n", 12, 1s));
    ASSERT_EQ(waitForEvents(capture.get(), POLLIN, 5s), WaitResult::Ready);
    auto stopped = std::async(std::launch::async, [&] { server.reset(); });
    EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready);
    const std::vector<Block> blocks = blocksOf(receiveAll(capture.get(), 2s));
    ASSERT_FALSE(blocks.empty());
    EXPECT_NE(blocks.back().type, pcapng::kInterfaceStatisticsType);
}

// The command in the test's process: the service is the test's server.
class CaptureCommand : public ControlCommands {
protected:
    int capture(const std::vector<std::string>& arguments) { return runCaptureCommand(arguments, path); }
};

TEST_F(CaptureCommand, WritesAWholeFileOnlyForItsOwnerAndNeverThroughALink)
{
    const std::string file = dir / "line.pcapng";
    ASSERT_EQ(::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(capture({file, "--seconds", "1"}), kCaptureEnded);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const std::vector<Block> blocks = blocksOf(readFile(file));
    ASSERT_GE(blocks.size(), 4u);
    EXPECT_EQ(blocks.front().type, pcapng::kSectionHeaderType);
    EXPECT_EQ(blocks.back().type, pcapng::kInterfaceStatisticsType);

    const std::string target = dir / "target";
    const std::string link = dir / "link.pcapng";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(capture({link, "--seconds", "1"}), kCaptureFailed);
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

TEST_F(CaptureCommand, ExitsWithWhyItCouldNotCapture)
{
    const std::string file = dir / "line.pcapng";
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, kCaptureFailed},
        {{file, "--seconds"}, kCaptureFailed},
        {{file, "--seconds", "x"}, kCaptureFailed},
        {{file, "--max-bytes", "-1"}, kCaptureFailed},
        {{file, "--max-bytes", "1023"}, kCaptureFailed},
        {{file, file}, kCaptureFailed},
        {{file, "--minutes", "1"}, kCaptureFailed},
        {{dir / "missing/line.pcapng", "--seconds", "1"}, kCaptureFailed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture(c.arguments), c.status) << ::testing::PrintToString(c.arguments);
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << "a failed command left a file";

    EXPECT_EQ(runCaptureCommand({file}, dir / "nobody"), kCaptureNoService);

    // The capture whose file could not be written ends once its client is gone.
    ASSERT_TRUE(waitFor([] { return !line_capture::running(); }, 5s));
    std::vector<std::string> received(line_capture::kMaxCaptures);
    std::vector<Connection> running;
    for (std::string& stream : received)
        running.push_back(startCapture("capture 0 0\n", stream));
    EXPECT_EQ(capture({file}), kCaptureFailed);
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << "a refused capture left a file";
}

} // namespace
