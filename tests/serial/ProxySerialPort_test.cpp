#include "serial/ProxySerialPort.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "serial/SerialPortExceptions.h"
#include "tests/serial/TransportOnPty.h"

using namespace std::chrono_literals;
using kiv_test::Bytes;
using kiv_test::hexBytes;
using kiv_test::hexText;
using spdlog::level::warn;
using Clock = std::chrono::steady_clock;

namespace {

class FramedProxy : public Proxy::ProxySerialPort {
public:
    explicit FramedProxy(const std::string& name) : ProxySerialPort(name, true) {}
};

const Bytes kFrame01020304 = hexBytes("00 06 01 02 03 04 01 04");

class ProxySerialPortTest : public kiv_test::TransportOnPty<FramedProxy> {
protected:
    std::future<int> writeAsync(const Bytes& data)
    {
        return std::async(std::launch::async, [this, data] { return transport->write(data.data(), data.size()); });
    }

    // The line is usable: a frame of the terminal is confirmed and delivered.
    void expectAFrameDelivered()
    {
        pty.send(kFrame01020304);
        EXPECT_EQ(hexText(pty.receive(2)), "FE 06");
        const auto delivered = nextDelivery();
        ASSERT_TRUE(delivered);
        EXPECT_EQ(hexText(delivered->data), "01 02 03 04 01 04");
    }
};

TEST_F(ProxySerialPortTest, WriteReturnsOnceTheReaderGetsTheConfirmation)
{
    startReader();
    auto written = writeAsync(hexBytes("01 02 03 04"));
    EXPECT_EQ(hexText(pty.receive(8)), hexText(kFrame01020304));
    EXPECT_EQ(written.wait_for(100ms), std::future_status::timeout);
    pty.send(hexBytes("FE 06"));
    ASSERT_EQ(written.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(written.get(), 0);
}

TEST_F(ProxySerialPortTest, RejectedFrameIsResentAndGivenUpAfterTheLimit)
{
    transport->setConfirmationTimeout(30000);
    startReader();
    auto written = writeAsync(hexBytes("01 02 03 04"));
    ASSERT_EQ(hexText(pty.receive(8)), hexText(kFrame01020304));
    for (int resend = 1; resend <= 21; ++resend) {
        pty.send(hexBytes("FE 15"));
        ASSERT_EQ(hexText(pty.receive(8)), hexText(kFrame01020304)) << "re-send " << resend;
    }
    pty.send(hexBytes("FE 15")); // the 22nd rejection gives the frame up: a write error
    ASSERT_EQ(written.wait_for(3s), std::future_status::ready);
    EXPECT_THROW(written.get(), LibMisc::EWriteData);
    EXPECT_TRUE(pty.drain(100ms).empty());
    EXPECT_EQ(log.count(spdlog::level::info, "Repeat write\n"), 21u);
}

TEST_F(ProxySerialPortTest, StrayRejectionSendsTheKeepAliveFrame)
{
    startReader();
    pty.send(hexBytes("FE 15"));
    EXPECT_EQ(hexText(pty.receive(16)), "00 0E 00 0A 00 35 00 00 00 00 00 00 00 00 00 31");
    EXPECT_TRUE(log.waitFor(spdlog::level::info, "Last buffer is empty, write keep alive"));
}

TEST_F(ProxySerialPortTest, GoodFrameIsConfirmedAndDeliveredWithItsCheck)
{
    startReader();
    pty.send(kFrame01020304);
    EXPECT_EQ(hexText(pty.receive(2)), "FE 06");
    const auto outcome = nextRead();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->result, 6);
    EXPECT_EQ(hexText(outcome->data), "01 02 03 04 01 04");
}

TEST_F(ProxySerialPortTest, BadInputIsRejectedAndNothingDelivered)
{
    struct Case {
        const char* input;
        const char* warning; // "" when none is logged
    };
    const Case cases[] = {
        {"00 00", ""},
        {"FF FF", ""}, // longer than the reader's buffer
        {"00 06 01 02 03 04 FF FF", "Not match hash! calcHash: 260, recvHash: 65535"},
    };
    startReader();
    for (const Case& c : cases) {
        pty.send(hexBytes(c.input));
        EXPECT_EQ(hexText(pty.receive(2)), "FE 15") << c.input;
        const auto outcome = nextRead();
        ASSERT_TRUE(outcome) << c.input;
        EXPECT_EQ(outcome->result, 0) << c.input;
        if (*c.warning) {
            EXPECT_EQ(log.count(warn, c.warning), 1u) << c.input;
        }
    }
    // The line is usable afterwards.
    expectAFrameDelivered();
}

TEST_F(ProxySerialPortTest, ShortBodyIsRejectedAfterHalfASecond)
{
    startReader();
    const auto start = Clock::now();
    pty.send(hexBytes("00 06 01 02"));
    EXPECT_EQ(hexText(pty.receive(2)), "FE 15");
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 480ms);
    EXPECT_LT(elapsed, 2s);
    EXPECT_TRUE(log.waitFor(warn, "Read timeout, size: 6"));
}

TEST_F(ProxySerialPortTest, UnconfirmedWriteReopensTheLineAndThrows)
{
    transport->setConfirmationTimeout(300);
    const Bytes data = hexBytes("01 02 03 04");
    const auto start = Clock::now();
    try {
        transport->write(data.data(), data.size());
        FAIL() << "write returned";
    } catch (const LibMisc::EWriteData& e) {
        EXPECT_STREQ(e.what(), "Error writing data. Expired time confirmation.");
    }
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(hexText(pty.receive(8)), hexText(kFrame01020304));
    EXPECT_TRUE(transport->isOpen());
}

TEST_F(ProxySerialPortTest, NotBlockingWriteGivesUpQuietly)
{
    const Bytes data = hexBytes("01 02 03 04");
    const auto start = Clock::now();
    EXPECT_EQ(transport->writeNotBloking(data.data(), data.size()), 0);
    EXPECT_GE(Clock::now() - start, 500ms);
    EXPECT_EQ(hexText(pty.receive(8)), hexText(kFrame01020304));
}

// The reader's confirmation waits for room no longer than a writer: a frame
// it cannot confirm is not delivered (the terminal sends it again), and the
// reader goes on.
TEST_F(ProxySerialPortTest, AReaderThatCannotConfirmGoesOnWithoutDelivering)
{
    transport->setConfirmationTimeout(300);
    startReader();
    const Bytes filled = fillLine();
    ASSERT_FALSE(filled.empty());
    pty.send(kFrame01020304);
    const auto outcome = nextRead(3s);
    if (!outcome)
        FAIL() << "the reader still waits for room";
    EXPECT_EQ(outcome->result, 0);
    resumeLine();
    const Bytes arrived = pty.drain(200ms);
    EXPECT_LE(arrived.size(), filled.size());
    EXPECT_EQ(arrived, Bytes(arrived.size(), filled[0])) << "part of a confirmation went out";

    expectAFrameDelivered();
}

// The line numbers no frame: a confirmation that comes after its writer gave
// up is that frame's, not the one sent since.
TEST_F(ProxySerialPortTest, ALateConfirmationDoesNotConfirmTheNextFrame)
{
    transport->setConfirmationTimeout(2000);
    startReader();
    const Bytes data = hexBytes("01 02 03 04");
    EXPECT_EQ(transport->writeNotBloking(data.data(), data.size()), 0); // given up after 500 ms
    EXPECT_EQ(hexText(pty.receive(8)), hexText(kFrame01020304));

    auto next = writeAsync(hexBytes("05 06"));
    EXPECT_EQ(hexText(pty.receive(6)), "00 04 05 06 00 04");
    pty.send(hexBytes("FE 06")); // late, for the frame given up
    EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout);
    pty.send(hexBytes("FE 06"));
    ASSERT_EQ(next.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(next.get(), 0);
}

// An answer that never comes costs one frame at most: the next frame's
// answer may be taken for the late one, but the frame after it is confirmed
// again, as is any frame sent once a late answer can no longer come.
TEST_F(ProxySerialPortTest, AnAnswerThatNeverComesCostsOneFrameAtMost)
{
    constexpr auto kTimeout = 600ms;
    transport->setConfirmationTimeout(static_cast<unsigned>(kTimeout.count()));
    startReader();
    const Bytes data = hexBytes("01 02 03 04");
    const auto confirmedWrite = [&] {
        auto written = writeAsync(data);
        EXPECT_EQ(hexText(pty.receive(8)), hexText(kFrame01020304));
        pty.send(hexBytes("FE 06"));
        EXPECT_EQ(written.wait_for(3s), std::future_status::ready);
        return written;
    };

    transport->writeNotBloking(data.data(), data.size()); // never answered
    EXPECT_EQ(hexText(pty.receive(8)), hexText(kFrame01020304));
    EXPECT_THROW(confirmedWrite().get(), LibMisc::EWriteData) << "its answer was taken for the late one";
    EXPECT_EQ(confirmedWrite().get(), 0);

    transport->writeNotBloking(data.data(), data.size()); // never answered
    EXPECT_EQ(hexText(pty.receive(8)), hexText(kFrame01020304));
    std::this_thread::sleep_for(kTimeout + 100ms); // the time for its late answer runs out
    EXPECT_EQ(confirmedWrite().get(), 0);
}

// A confirmation time-out discards what the line still holds of our frame,
// never the input: a frame from the terminal already read ahead stays.
TEST_F(ProxySerialPortTest, AGivenUpFrameLeavesTheTerminalsFramesToTheReader)
{
    transport->setQuietReadLimit(1000);
    Bytes input = kFrame01020304;
    const Bytes second = hexBytes("00 04 0A 0B 00 04");
    input.insert(input.end(), second.begin(), second.end());
    pty.send(input);
    unsigned char buffer[64];
    ASSERT_EQ(transport->read(buffer, sizeof buffer), 6); // the second frame waits behind it
    EXPECT_EQ(hexText(pty.receive(2)), "FE 06");

    const Bytes data = hexBytes("01 02 03 04");
    EXPECT_EQ(transport->writeNotBloking(data.data(), data.size()), 0); // nobody reads: given up
    ASSERT_EQ(transport->read(buffer, sizeof buffer), 4);
    EXPECT_EQ(hexText(Bytes(buffer, buffer + 4)), "0A 0B 00 04");
}

} // namespace
