/*
 * Tests SerialPort against a pseudo-terminal pair: opening and its errors, validation of settings,
 * the timed read forms (by count, by start byte, by line terminator), discarding input, large and
 * stalled writes, Close ending blocked calls, and what reads cost in system calls and processor
 * time. The fixture opens the slave end at 115200 baud, 8 data bits, no parity, 1 stop bit before
 * each test. The tests then drive the master end through PtyPair's send, receive and drain.
 * Helpers turn a thrown exception into its message text, count this thread's read calls from the
 * kernel, and poll the port's descriptor for input without consuming it.
 */
#include "serial/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "serial/PacketReader.h"
#include "serial/SerialPortInput.h"
#include "serial/WireFormat.h"
#include "tests/support/PtyPair.h"

using namespace std::chrono_literals;
using kiv_test::Bytes;
using kiv_test::hexBytes;
using Clock = std::chrono::steady_clock;

namespace {

class SerialPortOnPty : public ::testing::Test {
protected:
    // The discard test calls this again after Close, so it must work on a port that is closed, not
    // only on a fresh one.
    void SetUp() override
    {
        port.Open(SerialPort::BAUD_115200, SerialPort::CHAR_SIZE_8, SerialPort::PARITY_NONE, SerialPort::STOP_BITS_1,
                  SerialPort::FLOW_CONTROL_NONE);
    }

    // pty is declared before port so it is constructed first; port's initializer takes the slave
    // path from it, which would not exist yet if the two members swapped places.
    kiv_test::PtyPair pty;
    SerialPort port{pty.slavePath()};
};

// Returns what() of an Exception thrown by action. Any other exception type passes through and
// fails the test. When nothing is thrown, the fixed text makes EXPECT_EQ print a readable
// mismatch.
template <class Exception>
std::string textOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Read calls this thread made so far, by the kernel's count. Taking it costs
// one read, which the next count includes.
long readCallsSoFar()
{
    // The per-thread io file counts only this thread's calls, so reads by peer or receiver threads
    // do not disturb the count. Returns -1 if the file cannot be opened or read, or lacks the
    // field.
    const int file = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    // Zero-filled, and read gets one byte less than the size, so the text always ends in a NUL for
    // strstr.
    char text[512] = {};
    const ssize_t n = file < 0 ? -1 : ::read(file, text, sizeof text - 1);
    if (file >= 0)
        ::close(file);
    const char* field = n > 0 ? std::strstr(text, "syscr: ") : nullptr;
    return field ? std::atol(field + 7) : -1;
}

// Takes off the one read the second readCallsSoFar makes for itself. For example, before is 100,
// the port reads once, and the second count shows 102: 102 - 100 - 1 = 1.
long readCallsSince(long before) { return readCallsSoFar() - before - 1; }

// Waits until the port's device has input, without reading it.
bool deviceReadable(SerialPort& port)
{
    // POLLIN with poll does not consume input. It returns false after 3000 ms without input, or on
    // an error.
    pollfd entry{port.GetFileDescriptor(), POLLIN, 0};
    return ::poll(&entry, 1, 3000) == 1;
}

long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(SerialPort, ClosedPortRefusesEveryOperation)
{
    // Constructing with a missing path does not fail; nothing is opened until Open, so every call
    // below finds the port not open.
    SerialPort port("/dev/null-does-not-exist");
    std::vector<unsigned char> data;
    unsigned char buffer[4];
    const std::vector<std::function<void()>> operations = {
        [&] { port.Close(); },
        [&] { port.SetBaudRate(SerialPort::BAUD_9600); },
        [&] { port.GetParity(); },
        [&] { port.FlushIOBuffers(); },
        [&] { port.IsDataAvailable(); },
        [&] { port.Read(data, 0, 0); },
        [&] { port.ReadBytes(buffer, 4, 10, 100); },
        [&] { port.ReadUpTo(buffer, 4, 10); },
        [&] { port.ReadBytes(0xFE, buffer, 4, 10, 100); },
        [&] { port.Write(buffer, 4); },
        [&] { port.GetFileDescriptor(); },
    };
    // The index in the message tells which operation did not throw NotOpen with the expected text.
    for (size_t i = 0; i < operations.size(); ++i)
        EXPECT_EQ(textOf<SerialPort::NotOpen>(operations[i]), "Serial port not open.") << "operation " << i;
    EXPECT_FALSE(port.IsOpen());
}

TEST(SerialPort, OpenReportsTheSystemErrorAndAlreadyOpen)
{
    SerialPort missing("/dev/kiv-no-such-device");
    // OpenFailed carries the system's text for the failed open, here the one for a missing file.
    EXPECT_EQ(textOf<SerialPort::OpenFailed>([&] {
                  missing.Open(SerialPort::BAUD_9600, SerialPort::CHAR_SIZE_8, SerialPort::PARITY_NONE,
                               SerialPort::STOP_BITS_1, SerialPort::FLOW_CONTROL_NONE);
              }),
              "No such file or directory");
    EXPECT_FALSE(missing.IsOpen());

    kiv_test::PtyPair pty;
    SerialPort port(pty.slavePath());
    const auto open = [&] {
        port.Open(SerialPort::BAUD_9600, SerialPort::CHAR_SIZE_8, SerialPort::PARITY_NONE, SerialPort::STOP_BITS_1,
                  SerialPort::FLOW_CONTROL_NONE);
    };
    open();
    // A second Open throws AlreadyOpen and leaves the first opening in place.
    EXPECT_EQ(textOf<SerialPort::AlreadyOpen>(open), "Serial port already open.");
    EXPECT_TRUE(port.IsOpen());
    port.Close();
    open(); // a closed port opens again
    EXPECT_TRUE(port.IsOpen());
}

TEST_F(SerialPortOnPty, SettersAndGettersAgree)
{
    // A pseudo-terminal keeps 8 data bits and no parity whatever is asked.
    port.SetBaudRate(SerialPort::BAUD_9600);
    port.SetNumOfStopBits(SerialPort::STOP_BITS_2);
    EXPECT_EQ(port.GetBaudRate(), SerialPort::BAUD_9600);
    EXPECT_EQ(port.GetNumOfStopBits(), SerialPort::STOP_BITS_2);
    EXPECT_EQ(port.GetCharSize(), SerialPort::CHAR_SIZE_8);
    EXPECT_EQ(port.GetFlowControl(), SerialPort::FLOW_CONTROL_NONE);
}

TEST_F(SerialPortOnPty, InvalidSettingsAreRefusedAndChangeNothing)
{
    // The casts give values the setters refuse. The getters then still report the SetUp values,
    // which shows that a refused setting leaves the port unchanged.
    EXPECT_EQ(textOf<std::invalid_argument>([&] { port.SetParity(static_cast<SerialPort::Parity>(3)); }),
              "Invalid parity setting.");
    EXPECT_EQ(textOf<std::invalid_argument>([&] { port.SetNumOfStopBits(static_cast<SerialPort::StopBits>(2)); }),
              "Invalid number of stop bits.");
    // FLOW_CONTROL_SOFT is a named value, yet the setter refuses it too.
    EXPECT_EQ(textOf<std::invalid_argument>([&] { port.SetFlowControl(SerialPort::FLOW_CONTROL_SOFT); }),
              "Invalid flow control.");
    EXPECT_EQ(port.GetParity(), SerialPort::PARITY_NONE);
    EXPECT_EQ(port.GetNumOfStopBits(), SerialPort::STOP_BITS_1);
    EXPECT_EQ(port.GetFlowControl(), SerialPort::FLOW_CONTROL_NONE);
}

TEST_F(SerialPortOnPty, ReadWithoutCountAndTimeoutReturnsAtOnce)
{
    // Filled beforehand, so the test can see that a Read with count 0 and timeout 0 leaves the
    // vector untouched.
    std::vector<unsigned char> data{1, 2, 3};
    const auto start = Clock::now();
    port.Read(data, 0, 0);
    EXPECT_LT(millisecondsSince(start), 50);
    EXPECT_EQ(data, (std::vector<unsigned char>{1, 2, 3}));
}

TEST_F(SerialPortOnPty, ReadWithoutCountCollectsUntilTheTimeout)
{
    pty.send(hexBytes("0A 0B 0C"));
    // The 9 is gone afterwards: Read replaces the vector's contents rather than appending.
    std::vector<unsigned char> data{9};
    const auto start = Clock::now();
    // With count 0, Read collects whatever arrives until the timeout, then throws ReadTimeout and
    // keeps the bytes it got.
    EXPECT_THROW(port.Read(data, 0, 200), SerialPort::ReadTimeout);
    EXPECT_GE(millisecondsSince(start), 200);
    EXPECT_EQ(Bytes(data.begin(), data.end()), hexBytes("0A 0B 0C"));
}

TEST_F(SerialPortOnPty, ShortReadIsCutAndTimesOut)
{
    pty.send(hexBytes("01 02 03 04"));
    std::vector<unsigned char> data;
    const auto start = Clock::now();
    // Ten bytes are asked for and only four come. Read throws after the 500 ms and the vector
    // holds those four. The 1500 ms bound leaves room for scheduling delays.
    EXPECT_EQ(textOf<SerialPort::ReadTimeout>([&] { port.Read(data, 10, 500); }), "Read timeout");
    EXPECT_GE(millisecondsSince(start), 500);
    EXPECT_LT(millisecondsSince(start), 1500);
    EXPECT_EQ(Bytes(data.begin(), data.end()), hexBytes("01 02 03 04"));
}

TEST_F(SerialPortOnPty, StartByteReadSkipsNoise)
{
    pty.send(hexBytes("01 02 FE 06"));
    unsigned char buffer[2] = {};
    // The bytes before the first 0xFE are dropped, so the buffer starts at the marker.
    EXPECT_EQ(port.ReadBytes(0xFE, buffer, 2, 0, 100), 2);
    EXPECT_EQ(Bytes(buffer, buffer + 2), hexBytes("FE 06"));
}

TEST_F(SerialPortOnPty, BufferReadReturnsTheCountAtTheTimeout)
{
    pty.send(hexBytes("01 02 03"));
    unsigned char buffer[8];
    const auto start = Clock::now();
    // Three of eight bytes arrive. This form returns the count reached instead of throwing.
    EXPECT_EQ(port.ReadBytes(buffer, 8, 50, 100), 3);
    EXPECT_GE(millisecondsSince(start), 50);
    EXPECT_LT(millisecondsSince(start), 1000);
}

TEST_F(SerialPortOnPty, BufferReadWaitsForBytesThatArriveLater)
{
    // An empty line between two parts of a block is not a read error.
    std::thread peer([this] {
        pty.send(hexBytes("01 02"));
        std::this_thread::sleep_for(30ms); // the gap on the line under test
        pty.send(hexBytes("03 04"));
    });
    unsigned char buffer[4];
    EXPECT_EQ(port.ReadBytes(buffer, 4, 2000, 100), 4);
    peer.join();
    EXPECT_EQ(Bytes(buffer, buffer + 4), hexBytes("01 02 03 04"));
}

TEST_F(SerialPortOnPty, ReadLineStopsAtATerminator)
{
    std::string line = "old";
    // With nothing sent, ReadLine clears the string ("old" is gone) and returns without throwing.
    // Below, a partial line does throw.
    port.ReadLine(line, 100, '\0');
    EXPECT_EQ(line, "");

    pty.send({'a', 'b', '\n', 'c', '\r', 'd'});
    port.ReadLine(line, 1000, '\n');
    EXPECT_EQ(line, "ab\n");
    std::vector<unsigned char> bytes;
    // Either terminator ends the line, and the terminator is kept in the result.
    port.ReadLine(bytes, 1000, '\n', '\r');
    EXPECT_EQ(bytes, (std::vector<unsigned char>{'c', '\r'}));
    // 'd' has no terminator after it, so the read times out and 'd' stays in bytes.
    EXPECT_THROW(port.ReadLine(bytes, 100, '\n'), SerialPort::ReadTimeout);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{'d'}));
}

TEST_F(SerialPortOnPty, InputBehindAReadByteWaitsUntilAFlushOrAReopenDiscardsIt)
{
    // One byte of four read: the other three are seen as waiting, and
    // nothing of them is left once the input is discarded.
    const std::pair<const char*, std::function<void()>> discards[] = {
        {"input flushed", [this] { port.FlushInputBuffer(); }},
        {"both flushed", [this] { port.FlushIOBuffers(); }},
        {"reopened", [this] { port.Close(); SetUp(); }},
    };
    // Each discard gets four fresh bytes. Reading 05 afterwards shows that the port still delivers
    // new input once the old input is discarded.
    for (const auto& [name, discard] : discards) {
        SCOPED_TRACE(name);
        pty.send(hexBytes("01 02 03 04"));
        unsigned char byte = 0;
        port.ReadByte(byte, 1000);
        EXPECT_EQ(byte, 0x01);
        EXPECT_TRUE(port.IsDataAvailable());
        discard();
        EXPECT_FALSE(port.IsDataAvailable());
        pty.send(hexBytes("05"));
        port.ReadByte(byte, 1000);
        EXPECT_EQ(byte, 0x05);
    }
}

TEST_F(SerialPortOnPty, LargeWriteArrivesOnceAndInOrder)
{
    // The value changes along the megabyte, so a block lost, repeated or moved shows as a
    // mismatch.
    std::vector<unsigned char> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    // The receiver starts before Write and keeps the line drained; without it the write would wait
    // for room.
    auto received = std::async(std::launch::async, [&] { return pty.receive(data.size(), 10000ms); });
    port.Write(data);
    EXPECT_EQ(received.get(), Bytes(data.begin(), data.end()));
    // Nothing further arrives, so every byte went out exactly once.
    EXPECT_TRUE(pty.drain(100ms).empty());
}

TEST_F(SerialPortOnPty, CloseEndsABlockedRead)
{
    auto reader = std::async(std::launch::async, [this] {
        std::vector<unsigned char> data;
        // Timeout 0 with a count of 2 waits with no time limit; only Close can end it here.
        port.Read(data, 2, 0);
    });
    // Confirms the read is really blocked before Close is called.
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    port.Close();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(reader.get(), std::runtime_error);
}

TEST_F(SerialPortOnPty, CloseEndsAWriteWaitingForRoom)
{
    // Nobody reads the far end, so the line fills and the write waits for room.
    auto writer = std::async(std::launch::async, [this] { port.Write(std::vector<unsigned char>(1 << 20, 0x5A)); });
    // Confirms the writer is waiting for room before Close is called.
    EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);
    port.Close();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(writer.get(), std::runtime_error);
}

// A write waits for room only while the line takes nothing: one that keeps
// moving completes however long it takes in all, one that stops fails after
// the stall limit.
TEST_F(SerialPortOnPty, AWriteFailsOnlyWhenTheLineTakesNothingForTheStallLimit)
{
    constexpr auto kLimit = 300ms;
    // Set to 300 ms, the stall limit is the longest time the line may take nothing before Write
    // gives up.
    port.SetWriteStallLimit(static_cast<unsigned>(kLimit.count()));
    const std::vector<unsigned char> data(512 * 1024, 0x5A);
    // The far end takes at most 64 KiB every 100 ms or more, so the line never sits idle for 300
    // ms. The 512 KiB still needs at least eight rounds, about 800 ms, which is longer than the
    // limit in all.
    auto received = std::async(std::launch::async, [&] {
        Bytes all;
        while (all.size() < data.size()) {
            std::this_thread::sleep_for(100ms); // a slow far end: the pace under test
            const Bytes part = pty.receive(std::min<size_t>(64 * 1024, data.size() - all.size()), 1000ms);
            // An empty part after 1000 ms means the writer stopped, and the loop ends with what it
            // has.
            if (part.empty())
                break;
            all.insert(all.end(), part.begin(), part.end());
        }
        return all.size();
    });
    const auto start = Clock::now();
    EXPECT_NO_THROW(port.Write(data));
    EXPECT_GT(millisecondsSince(start), kLimit.count());
    EXPECT_EQ(received.get(), data.size());

    // No one reads now, so once the line is full nothing moves and the write must fail with
    // WriteStalled.
    auto stalled = std::async(std::launch::async, [&] { port.Write(data); });
    const bool ended = stalled.wait_for(3s) == std::future_status::ready;
    if (!ended)
        port.Close(); // ends the wait, so the test does not hang
    ASSERT_TRUE(ended);
    EXPECT_THROW(stalled.get(), SerialPort::WriteStalled);
}

TEST_F(SerialPortOnPty, ABlockedReadSurvivesAReopen)
{
    auto reader = std::async(std::launch::async, [this] {
        std::vector<unsigned char> data;
        // Blocked with no time limit across the Close and Open below. The bytes sent after the
        // reopen must still reach this read.
        port.Read(data, 2, 0);
        return Bytes(data.begin(), data.end());
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    port.Close();
    port.Open(SerialPort::BAUD_115200, SerialPort::CHAR_SIZE_8, SerialPort::PARITY_NONE, SerialPort::STOP_BITS_1,
              SerialPort::FLOW_CONTROL_NONE);
    pty.send(hexBytes("FE 06"));
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), hexBytes("FE 06"));
}

// A packet is read in four parts (marker, kind, length, the rest); the first
// read brings the whole of it, so the device is read once.
TEST_F(SerialPortOnPty, APacketReadInPartsCostsOneDeviceRead)
{
    const Bytes payload(300, 0x5A);
    const Bytes packet = SerialLink::buildPacket(42, payload.data(), payload.size(), SerialLink::coveredWordCheck);
    pty.send(packet);
    // Waits until the packet is readable before counting, so no read that finds nothing is
    // counted.
    ASSERT_TRUE(deviceReadable(port));
    SerialLink::SerialPortInput input(port);
    const long before = readCallsSoFar();
    const SerialLink::PacketResult result = SerialLink::readPacket(input, 4096, SerialLink::coveredWordCheck, 1000);
    // readPacket runs on this thread, so the count covers all of its reads of the device.
    EXPECT_EQ(readCallsSince(before), 1);
    ASSERT_EQ(result.kind, SerialLink::PacketResult::Kind::Packet);
    EXPECT_EQ(result.packet, packet);
}

// After a read that left the device empty, the next one waits before it
// reads: a byte already there or arriving during the wait is seen, and
// costs one read, not a read that finds nothing first.
TEST_F(SerialPortOnPty, AByteAfterADrainingReadIsSeenWithOneRead)
{
    const std::pair<const char*, std::chrono::milliseconds> arrivals[] = {
        {"already there", 0ms},
        {"during the wait", 50ms},
    };
    for (const auto& [name, delay] : arrivals) {
        SCOPED_TRACE(name);
        pty.send(hexBytes("01 02 03"));
        unsigned char bytes[3] = {};
        ASSERT_TRUE(deviceReadable(port));
        ASSERT_EQ(port.ReadUpTo(bytes, 1, 1000), 1u); // reads all three, keeps two
        ASSERT_EQ(port.ReadUpTo(bytes + 1, 2, 1000), 2u);
        EXPECT_EQ(Bytes(bytes, bytes + 3), hexBytes("01 02 03"));
        std::thread peer;
        if (delay == 0ms) {
            pty.send(hexBytes("04"));
            ASSERT_TRUE(deviceReadable(port));
        } else {
            // delay is captured by value because a structured binding cannot be captured directly
            // in C++17.
            peer = std::thread([this, delay = delay] {
                std::this_thread::sleep_for(delay); // lands while the reader waits
                pty.send(hexBytes("04"));
            });
        }
        const long before = readCallsSoFar();
        unsigned char byte = 0;
        EXPECT_EQ(port.ReadUpTo(&byte, 1, 2000), 1u);
        // The read that waits and then gets the byte is the only one counted.
        EXPECT_EQ(readCallsSince(before), 1);
        if (peer.joinable())
            peer.join();
        EXPECT_EQ(byte, 0x04);
    }
}

TEST_F(SerialPortOnPty, AnIdleReaderCostsNoProcessorTime)
{
    // This clock counts only the time this thread spends on the processor. Time blocked in a wait
    // does not add to it, while a polling loop would.
    timespec before{}, after{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    std::vector<unsigned char> data;
    EXPECT_THROW(port.Read(data, 1, 1000), SerialPort::ReadTimeout);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    // A negative nanosecond difference is balanced by the seconds. For example, 1.9 s to 2.005 s
    // gives 1000 + (5000000 − 900000000)/1e6 = 1000 − 895 = 105 ms.
    const double cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 10.0); // under 1% of the second spent waiting
}

} // namespace
