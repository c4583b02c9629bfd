/*
 * Tests the line capture in two parts. One part is a CaptureQueue that caps what it keeps by
 * record count and by byte total, and whose ready descriptor is expected to be readable after
 * pushes and unreadable after a take. The other is the line_capture attachments, which hand every
 * recorded read, write and event to each attached queue, up to kMaxCaptures of them. Helpers turn
 * records into short text lines so a whole exchange can be compared as a list. The pty fixture
 * attaches a queue, plays the terminal against a real transport, and checks the order in which
 * units and events were recorded.
 */
#include "serial/LineCapture.h"

#include <chrono>
#include <cstring>
#include <future>
#include <poll.h>

#include <gtest/gtest.h>

#include "serial/NonBtpSerialPortTransport.h"
#include "serial/SerialPortExceptions.h"
#include "serial/WireFormat.h"
#include "tests/serial/TransportOnPty.h"

using namespace std::chrono_literals;
using kiv_test::Bytes;
using kiv_test::hexBytes;
using kiv_test::hexText;
using namespace kiv_proxy;

namespace {

// Every byte is 0xAB; only the record's size matters to the queue tests.
SharedLineRecord recordOf(size_t bytes)
{
    auto record = std::make_shared<LineRecord>();
    record->bytes.assign(bytes, 0xAB);
    return record;
}

// A zero timeout makes poll report whether the descriptor is readable right now, without waiting.
bool readable(int descriptor)
{
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

// "in frame 00 06 ...", "out control FE 06", "event refused by the terminal".
std::string shown(const LineRecord& record)
{
    // An event carries its text in the byte field, so it is shown as text rather than as hex.
    if (record.unit == LineUnit::Event)
        return "event " + std::string(record.bytes.begin(), record.bytes.end());
    const char* direction = record.direction == LineDirection::Inbound ? "in " : "out ";
    // Any unit that is not Frame, ControlPair or Packet is shown as "ack".
    const char* unit = record.unit == LineUnit::Frame         ? "frame "
                       : record.unit == LineUnit::ControlPair ? "control "
                       : record.unit == LineUnit::Packet      ? "packet "
                                                              : "ack ";
    return direction + std::string(unit) + hexText(record.bytes);
}

std::vector<std::string> shownAll(CaptureQueue& queue)
{
    std::vector<std::string> lines;
    // take() empties the queue, so each call returns only the records that came since the previous
    // call.
    for (const SharedLineRecord& record : queue.take().records)
        lines.push_back(shown(*record));
    return lines;
}

// What the queue holds once `count` records came, or after 2 s: a unit the
// line took is recorded just after the write, so the peer may see it first.
std::vector<std::string> shownOnce(CaptureQueue& queue, size_t count)
{
    // What is already queued is taken first, so a queue that already holds `count` records returns
    // without polling.
    std::vector<std::string> lines = shownAll(queue);
    // One deadline covers the whole wait, so repeated short wakes cannot stretch it past 2 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (lines.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{queue.readyDescriptor(), POLLIN, 0};
        // If no time is left, or poll times out or fails, the wait ends with whatever was
        // collected, so the comparison fails instead of hanging.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        const std::vector<std::string> more = shownAll(queue);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
}

// A full queue drops what comes and counts it; the producer never waits for
// a reader (none takes here).
TEST(CaptureQueue, AFullQueueDropsAndCountsWhatComesUntilTheReaderTakes)
{
    // `kept` is how many of `pushes` records of `recordSize` bytes should survive a queue built
    // with these two limits.
    struct Case {
        size_t recordLimit, byteLimit, recordSize, pushes, kept;
    };
    // In the byte-limit case, 25 bytes hold two 10-byte records, while a third would make 30, so 2
    // are kept and 8 are counted as dropped.
    const Case cases[] = {
        {4, 1024, 10, 10, 4},   // the record limit
        {100, 25, 10, 10, 2},   // the byte limit
        {100, 1024, 10, 10, 10}, // room for all
    };
    for (const Case& c : cases) {
        CaptureQueue queue(c.recordLimit, c.byteLimit);
        EXPECT_FALSE(readable(queue.readyDescriptor()));
        for (size_t i = 0; i < c.pushes; ++i)
            queue.push(recordOf(c.recordSize));
        EXPECT_TRUE(readable(queue.readyDescriptor()));
        CaptureQueue::Taken taken = queue.take();
        EXPECT_EQ(taken.records.size(), c.kept) << c.recordLimit << " " << c.byteLimit;
        EXPECT_EQ(taken.dropped, c.pushes - c.kept) << c.recordLimit << " " << c.byteLimit;
        EXPECT_FALSE(readable(queue.readyDescriptor()));

        // Taken, the queue has all its room again and the count starts anew.
        queue.push(recordOf(c.recordSize));
        taken = queue.take();
        EXPECT_EQ(taken.records.size(), 1u);
        EXPECT_EQ(taken.dropped, 0u);
    }
}

TEST(LineCapture, EachCaptureGetsEveryRecordAndAFifthIsRefused)
{
    // Recording with no capture attached must do no harm and must not make capture report as
    // running.
    line_capture::recordEvent("before any capture");
    EXPECT_FALSE(line_capture::running());

    std::vector<std::shared_ptr<CaptureQueue>> queues;
    std::vector<std::unique_ptr<line_capture::Attachment>> attached;
    // Each of the first kMaxCaptures attachments converts to true.
    for (size_t i = 0; i < line_capture::kMaxCaptures; ++i) {
        queues.push_back(std::make_shared<CaptureQueue>());
        attached.push_back(std::make_unique<line_capture::Attachment>(queues.back()));
        EXPECT_TRUE(*attached.back());
    }
    const auto fifth = std::make_shared<CaptureQueue>();
    // One attachment beyond the limit converts to false, and its queue gets nothing from later
    // records.
    EXPECT_FALSE(line_capture::Attachment(fifth));

    const uint8_t frame[] = {0x00, 0x03, 0x01, 0x00, 0x00};
    line_capture::recordRead(LineUnit::Frame, frame, sizeof frame);
    line_capture::recordEvent("closed");
    // Every accepted queue gets the same records in the same order.
    for (const auto& queue : queues)
        EXPECT_EQ(shownAll(*queue), (std::vector<std::string>{"in frame 00 03 01 00 00", "event closed"}));
    EXPECT_TRUE(fifth->take().records.empty());

    // A capture that ended makes room for the next.
    attached.pop_back();
    line_capture::Attachment next(fifth);
    EXPECT_TRUE(next);
    // The test expects running() to stay true even after every attachment is gone.
    attached.clear();
    EXPECT_TRUE(line_capture::running());
}

TEST(LineCapture, WhatTheServiceWritesIsToldByItsFirstBytes)
{
    struct Case {
        const char* bytes;
        LineUnit unit;
    };
    // The unit is chosen by the leading bytes: 00 starts a frame, FE 06 and FE 15 are control
    // pairs, FE FD starts a packet, and FE FC starts an acknowledgement.
    const Case cases[] = {
        {"00 06 01 02 03 04 01 04", LineUnit::Frame}, {"FE 06", LineUnit::ControlPair},
        {"FE 15", LineUnit::ControlPair},             {"FE FD 00 0A 01 02 03 04 05 06 07 08 00 00", LineUnit::Packet},
        {"FE FC 01 02 03 04 05 06 07 08", LineUnit::Acknowledgement},
    };
    for (const Case& c : cases) {
        const Bytes bytes = hexBytes(c.bytes);
        EXPECT_EQ(line_capture::unitOf(bytes.data(), bytes.size()), c.unit) << c.bytes;
    }
}

// Inherits the constructors so the transport can be used as the fixture's template argument.
class Transport : public Proxy::NonBtpSerialPortTransport {
public:
    using NonBtpSerialPortTransport::NonBtpSerialPortTransport;
};

class LineCaptureOnPty : public kiv_test::TransportOnPty<Transport> {
protected:
    // Declared before `attachment`, so the queue already exists when the attachment is built from
    // it.
    std::shared_ptr<CaptureQueue> queue = std::make_shared<CaptureQueue>();
    line_capture::Attachment attachment{queue};
};

// Every unit as it crossed the line, in order, a refused one included, with
// the events that explain the exchange.
TEST_F(LineCaptureOnPty, UnitsAreRecordedAsReadAndWrittenWithTheirEvents)
{
    // A long confirmation timeout means the resend below can only come from the FE 15 refusal, not
    // from a timeout.
    transport->setConfirmationTimeout(30000);
    startReader();
    const std::string good = "00 06 01 02 03 04 01 04";
    // The same frame with its last two bytes altered, which the service refuses with FE 15.
    const std::string badCheck = "00 06 01 02 03 04 FF FF";
    pty.send(hexBytes(good));
    ASSERT_EQ(hexText(pty.receive(2)), "FE 06");
    pty.send(hexBytes(badCheck));
    ASSERT_EQ(hexText(pty.receive(2)), "FE 15");

    // The write blocks until the terminal confirms, so it runs on another thread while this thread
    // plays the terminal.
    auto written = std::async(std::launch::async, [this] {
        const Bytes data = hexBytes("01 02 03 04");
        return transport->write(data.data(), data.size());
    });
    ASSERT_EQ(hexText(pty.receive(8)), good);
    // Refusing the first send makes the transport send the same frame again, recorded as attempt
    // 2.
    pty.send(hexBytes("FE 15"));
    ASSERT_EQ(hexText(pty.receive(8)), good);
    pty.send(hexBytes("FE 06"));
    ASSERT_EQ(written.wait_for(3s), std::future_status::ready);

    const Bytes id = hexBytes("11 22 33 44 55 66 77 88");
    uint64_t idValue;
    // Copying the raw id bytes keeps their memory order, so the acknowledgement echoes exactly
    // these eight bytes.
    std::memcpy(&idValue, id.data(), sizeof idValue);
    const Bytes payload = hexBytes("0A 0B");
    const Bytes packet = SerialLink::buildPacket(idValue, payload.data(), payload.size(), SerialLink::coveredWordCheck);
    pty.send(packet);
    ASSERT_EQ(hexText(pty.receive(10)), "FE FC " + hexText(id));

    // Each refusal's event comes before the FE 15 reply or the resend, and "protocol: packets"
    // comes before the packet that caused the switch.
    const std::vector<std::string> expected = {
        "in frame " + good,
        "out control FE 06",
        "in frame " + badCheck,
        "event refused by the service: bad check",
        "out control FE 15",
        "out frame " + good,
        "in control FE 15",
        "event refused by the terminal",
        "event resent frame, attempt 2",
        "out frame " + good,
        "in control FE 06",
        "event protocol: packets",
        "in packet " + hexText(packet),
        "out ack FE FC " + hexText(id),
    };
    // shownOnce is used because the outgoing ack may be recorded only after the terminal has
    // already received it.
    EXPECT_EQ(shownOnce(*queue, expected.size()), expected);
}

// A frame the terminal never answers: the line is opened again, and the
// capture says so right after the frame.
TEST_F(LineCaptureOnPty, AnUnansweredFrameIsFollowedByTheReopen)
{
    // A 200 ms confirmation timeout makes the unanswered write fail quickly.
    transport->setConfirmationTimeout(200);
    startReader();
    const Bytes data = hexBytes("01 02 03 04");
    EXPECT_THROW(transport->write(data.data(), data.size()), LibMisc::EWriteData);
    // The reopen event names the pty's slave path and must directly follow the unanswered frame.
    EXPECT_EQ(shownAll(*queue),
              (std::vector<std::string>{"out frame 00 06 01 02 03 04 01 04", "event reopened " + pty.slavePath()}));
}

} // namespace
