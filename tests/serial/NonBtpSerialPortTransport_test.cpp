/*
 * Tests NonBtpSerialPortTransport over a pseudo-terminal whose other side plays the terminal. The
 * cases cover confirmed frames, the switch to packets on the FE FD marker, and acknowledgements
 * made of FE FC plus an eight-byte id. They also cover retries with fresh ids, bad input dropped
 * with a log line and no reply, acknowledgements queued while the line is busy or full, stalled
 * writes, and reads that return from a quiet line. NonBtp makes the write lock and _waitWrite
 * public so tests can hold the line or collect acknowledgements directly. NonBtpTest adds helpers
 * that read a packet off the line, check it, and answer it.
 */
#include "serial/NonBtpSerialPortTransport.h"

#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "serial/SerialPortExceptions.h"
#include "serial/WireFormat.h"
#include "tests/serial/TransportOnPty.h"

using namespace std::chrono_literals;
using kiv_test::Bytes;
using kiv_test::hexBytes;
using kiv_test::hexText;
using spdlog::level::warn;
using Clock = std::chrono::steady_clock;

namespace {

// Using-declarations in the public section make these two base members reachable from the tests.
class NonBtp : public Proxy::NonBtpSerialPortTransport {
public:
    using NonBtpSerialPortTransport::NonBtpSerialPortTransport;
    using NonBtpSerialPortTransport::_serialWriteLock;
    using NonBtpSerialPortTransport::_waitWrite;
};

// The acknowledgement wait where none comes, so those tests end quickly.
constexpr unsigned kShortWaitMs = 100;

// A packet as the terminal sends it.
Bytes packetFrom(const Bytes& idBytes, const Bytes& payload)
{
    uint64_t id;
    // memcpy keeps the id bytes in memory order, so the packet carries `idBytes` exactly as given,
    // which the FE FC echo checks rely on.
    std::memcpy(&id, idBytes.data(), sizeof id);
    return SerialLink::buildPacket(id, payload.data(), payload.size(), SerialLink::coveredWordCheck);
}

const Bytes kId = hexBytes("11 22 33 44 55 66 77 88");

size_t threadCount()
{
    // On Linux each entry under /proc/self/task is one thread of this process.
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

class NonBtpTest : public kiv_test::TransportOnPty<NonBtp> {
protected:
    // Reads one packet written by the transport and checks its frame.
    Bytes receivePacket()
    {
        const Bytes header = pty.receive(SerialLink::kPacketHeaderSize);
        // A short read or a header that lacks the FE FD marker fails the test and returns an empty
        // packet.
        if (header.size() < SerialLink::kPacketHeaderSize || header[0] != 0xFE || header[1] != 0xFD) {
            ADD_FAILURE() << "not a packet: " << hexText(header);
            return {};
        }
        Bytes packet = header;
        // The big-endian length at offsets 2–3 gives the byte count after the header, trailing
        // check included.
        const Bytes rest = pty.receive(SerialLink::readBigEndian16(header.data() + 2));
        packet.insert(packet.end(), rest.begin(), rest.end());
        // The trailing two bytes hold the big-endian check, which is recomputed over everything
        // before them.
        EXPECT_EQ(SerialLink::coveredWordCheck(packet.data(), packet.size() - 2),
                  SerialLink::readBigEndian16(packet.data() + packet.size() - 2));
        return packet;
    }

    // The id sits at offsets 4–11, right after the marker and the length.
    static Bytes idOf(const Bytes& packet) { return Bytes(packet.begin() + 4, packet.begin() + 12); }

    // The reply echoes the packet's id after FE FC, the way the terminal acknowledges.
    void acknowledge(const Bytes& packet)
    {
        Bytes ack = hexBytes("FE FC");
        const Bytes id = idOf(packet);
        ack.insert(ack.end(), id.begin(), id.end());
        pty.send(ack);
    }
};

TEST_F(NonBtpTest, PacketMarkerSwitchesToThePacketProtocol)
{
    startReader();
    // A new transport starts in the confirmed-frame protocol.
    EXPECT_EQ(transport->getProtocolType(), NonBtp::SP_CONFIRMED_FRAMES);
    pty.send(packetFrom(kId, hexBytes("0A 0B 0C")));
    // The packet is acknowledged with its own id, its three payload bytes are delivered, and the
    // protocol has switched to packets.
    EXPECT_EQ(hexText(pty.receive(10)), "FE FC 11 22 33 44 55 66 77 88");
    const auto outcome = nextRead();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->result, 3);
    EXPECT_EQ(hexText(outcome->data), "0A 0B 0C");
    EXPECT_EQ(transport->getProtocolType(), NonBtp::SP_PACKETS);
}

TEST_F(NonBtpTest, AcknowledgementMarkerIsRecordedForItsWriter)
{
    startReader();
    uint64_t id;
    std::memcpy(&id, kId.data(), sizeof id);
    Bytes ack = hexBytes("FE FC");
    ack.insert(ack.end(), kId.begin(), kId.end());
    pty.send(ack);
    // An acknowledgement that arrives with no writer waiting is still kept for _waitWrite to
    // collect, and it too switches the protocol to packets.
    EXPECT_TRUE(transport->_waitWrite(id, 3000));
    EXPECT_EQ(transport->getProtocolType(), NonBtp::SP_PACKETS);
    EXPECT_FALSE(transport->_waitWrite(id, 10)); // collected once
}

TEST_F(NonBtpTest, ConcurrentWritersEachGetTheirAcknowledgement)
{
    transport->setProtocolType(NonBtp::SP_PACKETS);
    startReader();
    constexpr int kWriters = 4;
    constexpr int kMessages = 5;
    // The terminal acknowledges each of the 4 × 5 packets as it arrives, whichever writer sent it,
    // so acknowledgements interleave across writers.
    std::thread terminal([this] {
        for (int i = 0; i < kWriters * kMessages; ++i)
            acknowledge(receivePacket());
    });
    std::vector<std::future<int>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(std::async(std::launch::async, [this, w] {
            int total = 0;
            for (int m = 0; m < kMessages; ++m) {
                // Each writer's payload length, 10 + w, differs, so a total of (10 + w) × 5 shows
                // each write reported its own size. For example, writer 2 expects 12 × 5 = 60.
                const Bytes payload(static_cast<size_t>(10 + w), static_cast<uint8_t>(m));
                total += transport->write(payload.data(), payload.size());
            }
            return total;
        }));
    }
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(writers[static_cast<size_t>(w)].get(), (10 + w) * kMessages);
    terminal.join();
}

TEST_F(NonBtpTest, EmptyPacketIsAcknowledgedButDeliversNothing)
{
    transport->setProtocolType(NonBtp::SP_PACKETS);
    startReader();
    pty.send(packetFrom(kId, {}));
    EXPECT_EQ(hexText(pty.receive(10)), "FE FC 11 22 33 44 55 66 77 88");
    const auto outcome = nextRead();
    ASSERT_TRUE(outcome);
    // An empty payload still gets an acknowledgement, but the read returns 0 bytes.
    EXPECT_EQ(outcome->result, 0);
}

TEST_F(NonBtpTest, NoiseBeforeThePacketIsSkipped)
{
    transport->setProtocolType(NonBtp::SP_PACKETS);
    startReader();
    Bytes input = hexBytes("01 02 03");
    const Bytes packet = packetFrom(kId, hexBytes("0A 0B 0C 0D"));
    input.insert(input.end(), packet.begin(), packet.end());
    pty.send(input);
    const auto outcome = nextDelivery();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(hexText(outcome->data), "0A 0B 0C 0D");
}

TEST_F(NonBtpTest, EvenPayloadWithDamagedLastBytesStillPasses)
{
    transport->setProtocolType(NonBtp::SP_PACKETS);
    startReader();
    Bytes packet = packetFrom(kId, hexBytes("0A 0B 0C 0D"));
    // The payload starts after the 4-byte marker and length and the 8-byte id, at offset 12, so
    // offsets 14 and 15 are its last two bytes.
    packet[14] = 0xEE; // the two last payload bytes are not covered by the check
    packet[15] = 0xFF;
    pty.send(packet);
    const auto outcome = nextDelivery();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(hexText(outcome->data), "0A 0B EE FF");
}

TEST_F(NonBtpTest, BadInputIsDroppedWithoutAnswer)
{
    Bytes badCheck = packetFrom(kId, hexBytes("0A 0B 0C 0D"));
    // Flipping the first payload byte, which the check covers, produces the hash mismatch case.
    badCheck[12] ^= 0xFF;
    struct Case {
        Bytes input;
        spdlog::level::level_enum level;
        const char* line;
    };
    // Each case must produce its log line and send nothing back: a too-short length, a control
    // pair in packet mode, a bad check, a cut-off id, a cut-off length, and a body that never
    // completes, which is logged as an error.
    const Case cases[] = {
        {hexBytes("FE FD 00 09"), warn, "Error len package, request size: 9"},
        {hexBytes("FE 06"), warn, "Read unsupported control data, byte: 6"},
        {badCheck, warn, "Not match hash! calcHash: 2928, recvHash: 62576"},
        {hexBytes("FE FC 01 02"), warn, "Error read id package"},
        {hexBytes("FE FD 00"), warn, "Error read len package"},
        {hexBytes("FE FD 00 0C 01 02 03"), spdlog::level::err, "Read package timeout, size: 12"},
    };
    transport->setProtocolType(NonBtp::SP_PACKETS);
    startReader();
    for (const Case& c : cases) {
        pty.send(c.input);
        EXPECT_TRUE(log.waitFor(c.level, c.line)) << c.line;
        // Fifty quiet milliseconds with nothing arriving shows the transport did not answer the
        // bad input.
        EXPECT_TRUE(pty.drain(50ms).empty()) << c.line;
    }
}

TEST_F(NonBtpTest, UnacknowledgedWriteTriesFiveTimesWithNewIdentifiers)
{
    transport->setProtocolType(NonBtp::SP_PACKETS);
    // No reader is started and the terminal thread never answers, so every attempt waits out the
    // short acknowledgement wait.
    transport->setAcknowledgementWaits(kShortWaitMs, kShortWaitMs);
    const Bytes payload = hexBytes("01 02 03");
    std::set<Bytes> ids;
    std::thread terminal([&] {
        for (int i = 0; i < 5; ++i)
            ids.insert(idOf(receivePacket()));
    });
    const auto start = Clock::now();
    EXPECT_THROW(transport->write(payload.data(), payload.size()), LibMisc::EWriteData);
    const auto elapsed = Clock::now() - start;
    terminal.join();
    // Five attempts of at least 100 ms each give at least 500 ms; the 2 s margin bounds the
    // overhead.
    EXPECT_GE(elapsed, 5 * std::chrono::milliseconds(kShortWaitMs));
    EXPECT_LT(elapsed, 5 * std::chrono::milliseconds(kShortWaitMs) + 2s);
    // Five distinct ids show each attempt used a new identifier, and each id gets exactly one
    // timeout warning.
    EXPECT_EQ(ids.size(), 5u);
    for (const Bytes& id : ids) {
        uint64_t value;
        std::memcpy(&value, id.data(), sizeof value);
        EXPECT_EQ(log.count(warn, "Timeout package " + std::to_string(value)), 1u);
    }
}

TEST_F(NonBtpTest, NotBlockingWriteReportsWhetherItWasAcknowledged)
{
    transport->setProtocolType(NonBtp::SP_PACKETS);
    startReader();
    const Bytes payload = hexBytes("01 02");
    auto acknowledged = std::async(std::launch::async,
                                   [&] { return transport->writeNotBloking(payload.data(), payload.size()); });
    acknowledge(receivePacket());
    // An acknowledged non-blocking write returns the payload size; an unanswered one, after the
    // waits are shortened, returns 0.
    EXPECT_EQ(acknowledged.get(), 2);
    transport->setAcknowledgementWaits(kShortWaitMs, kShortWaitMs);
    EXPECT_EQ(transport->writeNotBloking(payload.data(), payload.size()), 0);
}

TEST_F(NonBtpTest, AcknowledgementsAwaitingTheLineShareOneThreadKeepTheirOrderAndAreCapped)
{
    transport->setProtocolType(NonBtp::SP_PACKETS);
    startReader();
    const size_t threadsBefore = threadCount();
    // Twenty packets more than the queue cap, so exactly 20 acknowledgements must be dropped.
    constexpr size_t kPackets = NonBtp::kQueuedWritesCap + 20;
    Bytes expected;
    {
        // The writer waits for this lock, so every acknowledgement the reader owes stays queued.
        std::lock_guard<std::recursive_mutex> lineBusy(transport->_serialWriteLock);
        Bytes input;
        for (size_t i = 0; i < kPackets; ++i) {
            Bytes id(8, 0);
            // The low 16 bits of i go into the first two id bytes, so every id differs.
            id[0] = static_cast<uint8_t>(i);
            id[1] = static_cast<uint8_t>(i >> 8);
            const Bytes packet = packetFrom(id, hexBytes("0A"));
            input.insert(input.end(), packet.begin(), packet.end());
            // Only the first kQueuedWritesCap acknowledgements are expected on the line; the rest
            // are dropped.
            if (i < NonBtp::kQueuedWritesCap) {
                const Bytes ack = hexBytes("FE FC");
                expected.insert(expected.end(), ack.begin(), ack.end());
                expected.insert(expected.end(), id.begin(), id.end());
            }
        }
        pty.send(input);
        for (size_t i = 0; i < kPackets; ++i) {
            const auto outcome = nextRead();
            ASSERT_TRUE(outcome) << "packet " << i;
            // Reads go on while the acknowledgements wait, and each delivers its one payload byte.
            EXPECT_EQ(outcome->result, 1);
        }
        // All the pending acknowledgements together may use at most one extra thread.
        EXPECT_LE(threadCount(), threadsBefore + 1);
        // The last packet's acknowledgement is owed until the reader's next read begins.
        const char* const dropped = "[Serial Port] Asynchronous write queue full, 10 bytes dropped";
        EXPECT_TRUE(log.waitFor(warn, dropped, 20u));
        EXPECT_EQ(log.count(warn, dropped), 20u);
    }
    // Once the lock is released, the queued acknowledgements reach the line in arrival order, and
    // nothing follows them.
    EXPECT_EQ(pty.receive(expected.size()), expected);
    EXPECT_TRUE(pty.drain(50ms).empty());
}

TEST_F(NonBtpTest, AcknowledgementsTheLineHasNoRoomForWaitWhileTheReaderGoesOn)
{
    transport->setProtocolType(NonBtp::SP_PACKETS);
    startReader();
    // The terminal reads nothing for a while.
    Bytes expected = fillLine();
    ASSERT_FALSE(expected.empty());

    constexpr size_t kPackets = 5;
    for (size_t i = 0; i < kPackets; ++i) {
        Bytes id = kId;
        id[0] = static_cast<uint8_t>(i);
        pty.send(packetFrom(id, hexBytes("0A")));
        const auto outcome = nextRead();
        // The reader must keep delivering packets while their acknowledgements cannot be written.
        ASSERT_TRUE(outcome) << "the reader waits for the line, packet " << i;
        EXPECT_EQ(outcome->result, 1);
        const Bytes ack = hexBytes("FE FC");
        expected.insert(expected.end(), ack.begin(), ack.end());
        expected.insert(expected.end(), id.begin(), id.end());
    }
    resumeLine();
    // After the filler, the five acknowledgements must arrive in order once the terminal reads
    // again.
    EXPECT_EQ(hexText(pty.receive(expected.size(), 5000ms)), hexText(expected));
    EXPECT_TRUE(pty.drain(50ms).empty());
}

// A terminal that stops reading holds a writer no longer than the
// confirmation time-out: the write fails as one that did not go out, and
// nothing of it reaches the terminal later.
TEST_F(NonBtpTest, AWriteTheLineDoesNotTakeFailsWithinTheConfirmationTimeout)
{
    constexpr auto kLimit = 300ms;
    transport->setConfirmationTimeout(static_cast<unsigned>(kLimit.count()));
    transport->setAcknowledgementWaits(kShortWaitMs, kShortWaitMs);
    const Bytes data = hexBytes("01 02 03 04");
    // The same stall limit must hold in both protocols.
    for (const auto protocol : {NonBtp::SP_CONFIRMED_FRAMES, NonBtp::SP_PACKETS}) {
        SCOPED_TRACE(protocol == NonBtp::SP_PACKETS ? "packet" : "confirmed frame");
        transport->setProtocolType(protocol);
        const Bytes filled = fillLine();
        ASSERT_FALSE(filled.empty());
        const auto start = Clock::now();
        auto written = std::async(std::launch::async, [&] { return transport->write(data.data(), data.size()); });
        // If the write is still blocked after 3 s, the test resumes the line so the write can end,
        // then moves to the next protocol.
        if (written.wait_for(3s) != std::future_status::ready) {
            ADD_FAILURE() << "the write still waits for room";
            resumeLine(); // lets it end, so the test does not hang
            written.wait();
            continue;
        }
        const auto elapsed = Clock::now() - start;

        // The write fails with WriteStalled, and only after at least the confirmation timeout.
        EXPECT_THROW(written.get(), SerialPort::WriteStalled);
        EXPECT_GE(elapsed, kLimit);
        EXPECT_TRUE(log.waitFor(warn, "[Serial Port] Write error: Write stalled: the line takes nothing"));
        // What the line held is discarded too, as far as it had not gone on yet.
        resumeLine();
        const Bytes arrived = pty.drain(200ms);
        EXPECT_LE(arrived.size(), filled.size());
        // Anything that arrives must be filler equal to filled[0]; any byte of the failed write
        // would break the match.
        EXPECT_EQ(arrived, Bytes(arrived.size(), filled[0])) << "the failed write went out after all";
    }
}

// Under the service's watchdog the reader comes round while the line is
// quiet, and a frame or packet split by a quiet spell still arrives whole.
struct QuietLineCase {
    const char* name;
    NonBtp::SpProtocolType protocol;
    Bytes unit;
    // The hex text the read should deliver; for a frame that is every byte after its two-byte
    // header.
    const char* delivered;
};

// Makes gtest print a case by its name instead of dumping its bytes.
void PrintTo(const QuietLineCase& c, std::ostream* out) { *out << c.name; }

class NonBtpQuietLineTest : public NonBtpTest, public ::testing::WithParamInterface<QuietLineCase> {};

TEST_P(NonBtpQuietLineTest, ReadReturnsFromAQuietLineAndKeepsAUnitBegun)
{
    constexpr auto kQuiet = 100ms;
    transport->setProtocolType(GetParam().protocol);
    // With a 100 ms quiet limit, a read returns 0 when nothing has come within that time.
    transport->setQuietReadLimit(static_cast<unsigned>(kQuiet.count()));
    startReader();
    // With nothing sent, the first read must come back empty within 1 s.
    const auto idle = nextRead(1s);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->result, 0);

    const Bytes& unit = GetParam().unit;
    // Sending only the first byte and then waiting three quiet limits lets the reader return at
    // least once in the middle of the unit.
    pty.send(Bytes(unit.begin(), unit.begin() + 1));
    std::this_thread::sleep_for(3 * kQuiet); // the quiet spell inside the unit, not a wait for a condition
    pty.send(Bytes(unit.begin() + 1, unit.end()));
    const auto outcome = nextDelivery();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(hexText(outcome->data), GetParam().delivered);
}

// The last argument names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Protocols, NonBtpQuietLineTest,
    ::testing::Values(QuietLineCase{"ConfirmedFrames", NonBtp::SP_CONFIRMED_FRAMES, hexBytes("00 06 01 02 03 04 01 04"),
                                    "01 02 03 04 01 04"},
                      QuietLineCase{"Packets", NonBtp::SP_PACKETS, packetFrom(kId, hexBytes("0A 0B 0C")), "0A 0B 0C"}),
    [](const ::testing::TestParamInfo<QuietLineCase>& info) { return std::string(info.param.name); });

} // namespace
