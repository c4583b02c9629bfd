/*
 * Carries writes and reads over either the inherited confirmed-frame protocol or the packet
 * protocol, choosing on each call by getProtocolType. In packet mode a writer sends through
 * writePacket and blocks in _waitWrite on a semaphore keyed by the packet identifier. The reader
 * thread, in read and _deliver, hands each acknowledgement to _addPacketId, which posts that
 * semaphore or parks the identifier in _acknowledged for a writer that has not begun waiting.
 * _ackLock guards _waiting, _acknowledged and _arrivals together; _readLock guards the
 * acknowledgement owed for the last packet read.
 */
#include "serial/NonBtpSerialPortTransport.h"

#include <algorithm>
#include <cstring>

#include "LibMisc/CCode/Reference.h"
#include "LibMisc/ServiceCounters.h"
#include "logging/LineBatch.h"
#include "logging/Logger.h"
#include "serial/LineCapture.h"
#include "serial/SerialPortExceptions.h"
#include "serial/SerialPortInput.h"
#include "serial/WireFormat.h"

namespace Proxy {

namespace {

// Each attempt uses a fresh identifier, so a late acknowledgement for an earlier attempt finds no
// waiter and is parked in _acknowledged until pruned; it does not count for the retry.
constexpr int kWriteAttempts = 5;

// A writer collects its acknowledgement as soon as it arrives, so one that
// nobody collected within this time belongs to a writer that gave up: it is
// dropped when a later one is recorded. This keeps the set bounded.
constexpr std::chrono::seconds kAcknowledgementKept{10};

} // namespace

NonBtpSerialPortTransport::NonBtpSerialPortTransport(const std::string& serialPortName)
    : ProxySerialPort(serialPortName, true)
{
}

int NonBtpSerialPortTransport::write(const unsigned char* data, size_t length)
{
    // The confirmed-frame write returns 0 on success, not the length.
    if (getProtocolType() == SP_CONFIRMED_FRAMES)
        return ProxySerialPort::write(data, length);
    // With the default 2000 ms wait, five unanswered attempts make the write throw after about 10
    // s; the first acknowledged attempt returns the length at once.
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (attempt > 0) {
            // Only retries are counted as resends; the loop's attempt 1 is reported as attempt 2.
            kiv_proxy::count(kiv_proxy::Counted::FrameResent);
            kiv_proxy::line_capture::recordEventWith(
                [attempt] { return "resent packet, attempt " + std::to_string(attempt + 1); });
        }
        const uint64_t id = writePacket(data, length);
        if (_waitWrite(id, _writeAcknowledgementWaitMs))
            return static_cast<int>(length);
        logger::Log::s_CoreLogger->warn("Timeout package {}", id);
    }
    // Reached only when every attempt timed out; an exception from writePacket leaves the loop at
    // once, without a retry.
    throw LibMisc::EWriteData();
}

int NonBtpSerialPortTransport::writeNotBloking(const unsigned char* data, size_t length)
{
    if (getProtocolType() == SP_CONFIRMED_FRAMES)
        return ProxySerialPort::write(data, length);
    const uint64_t id = writePacket(data, length);
    // A timeout yields 0 instead of an exception; an acknowledgement arriving later is only
    // parked.
    return _waitWrite(id, _notBlockingAcknowledgementWaitMs) ? static_cast<int>(length) : 0;
}

// Both are atomics, so they may change while writers wait; a wait already begun keeps the value
// passed to _waitWrite.
void NonBtpSerialPortTransport::setAcknowledgementWaits(unsigned writeMs, unsigned notBlockingMs)
{
    _writeAcknowledgementWaitMs = writeMs;
    _notBlockingAcknowledgementWaitMs = notBlockingMs;
}

uint64_t NonBtpSerialPortTransport::writePacket(const unsigned char* data, size_t length)
{
    // The identifier the terminal's acknowledgement has to carry back for _waitWrite to succeed.
    const uint64_t id = make_refference();
    const std::vector<uint8_t> packet = SerialLink::buildPacket(id, data, length, _check());
    // The blocking _writeAccess sends any owed tail of an earlier at-once write before this
    // packet.
    _writeAccess(packet.data(), packet.size());
    return id;
}

int NonBtpSerialPortTransport::read(unsigned char* buffer, size_t capacity)
{
    // Goes through _writeAccessAsync, which never waits on the serial-write lock, so a stalled
    // line cannot hold up the reader.
    _sendOwedAcknowledgement();
    // After the acknowledgement, before the line is waited on: the reader's
    // held lines (the dispatcher's batch) do not hold up the terminal.
    logger::writeBatchedLines();
    SerialLink::SerialPortInput input(_port);
    if (getProtocolType() == SP_CONFIRMED_FRAMES) {
        const int result = ProxySerialPort::read(buffer, capacity);
        // Any other result, 0 and positive frame lengths included, is passed through as the
        // confirmed-frame read produced it.
        if (result != kPacketMarkerSeen && result != kAcknowledgementMarkerSeen)
            return result;
        // The marker is consumed; the rest of that unit follows in the packet protocol.
        std::lock_guard<std::recursive_mutex> lock(_readLock);
        // The frame reader consumed the marker byte, so it is supplied again here for
        // readAfterMarker to dispatch on.
        const uint8_t marker =
            result == kPacketMarkerSeen ? SerialLink::kPacketMarker : SerialLink::kAcknowledgementMarker;
        return _deliver(SerialLink::readAfterMarker(marker, input, capacity, _check()), buffer);
    }
    std::lock_guard<std::recursive_mutex> lock(_readLock);
    // _quietReadMs bounds only the wait for the first FE; a Quiet result comes back as 0.
    return _deliver(SerialLink::readPacket(input, capacity, _check(), _quietReadMs), buffer);
}

int NonBtpSerialPortTransport::_deliver(const SerialLink::PacketResult& result, unsigned char* buffer)
{
    const auto& log = logger::Log::s_CoreLogger;
    namespace capture = kiv_proxy::line_capture;
    using kiv_proxy::LineUnit;
    using Kind = SerialLink::PacketResult::Kind;
    // The capture text is built lazily; a BadLength with length 300 records "refused by the
    // service: bad length, length 300", and a length of 0 leaves out the suffix.
    const auto refused = [&result](const char* reason) {
        capture::recordEventWith([&] {
            return std::string("refused by the service: ") + reason
                + (result.length != 0 ? ", length " + std::to_string(result.length) : std::string());
        });
    };
    switch (result.kind) {
    case Kind::SyncFailed:
        // A port closed on purpose ends the read too: no fault to report.
        if (_port.IsOpen())
            log->error("Read result: {}", -2);
        break;
    case Kind::Acknowledgement: {
        if (capture::running()) {
            // Rebuilt from the identifier only for the capture, because readAfterMarker keeps no
            // raw bytes for an acknowledgement.
            const std::vector<uint8_t> acknowledgement = SerialLink::buildAcknowledgement(result.id);
            capture::recordCopy(kiv_proxy::LineDirection::Inbound, LineUnit::Acknowledgement,
                                acknowledgement.data(), acknowledgement.size());
        }
        uint64_t id;
        // memcpy reads the identifier bytes in the machine's byte order without an unaligned
        // access to the byte array.
        std::memcpy(&id, result.id, sizeof id);
        _addPacketId(id);
        break;
    }
    // Refused units store no acknowledgement, so the terminal's own wait runs out and it sends the
    // packet again.
    case Kind::ShortId:
        log->warn("Error read id package");
        refused("acknowledgement incomplete");
        break;
    case Kind::ShortLength:
        log->warn("Error read len package");
        refused("packet length incomplete");
        break;
    case Kind::BadLength:
        log->warn("Error len package, request size: {}", result.length);
        refused("bad length");
        break;
    case Kind::ShortBody:
        log->error("Read package timeout, size: {}", result.length);
        refused("packet incomplete");
        break;
    case Kind::BadCheck:
        capture::recordRead(LineUnit::Packet, result.packet.data(), result.packet.size());
        log->warn("Not match hash! calcHash: {}, recvHash: {}", result.calculated, result.received);
        refused("bad check");
        break;
    case Kind::Unsupported: {
        // Rebuilt from the marker so the capture shows both bytes as they came on the line.
        const uint8_t pair[] = {SerialLink::kControlPrefix, result.marker};
        capture::recordRead(LineUnit::ControlPair, pair, sizeof pair);
        log->warn("Read unsupported control data, byte: {}", result.marker);
        break;
    }
    case Kind::Quiet:
        break;
    case Kind::Packet:
        capture::recordRead(LineUnit::Packet, result.packet.data(), result.packet.size());
        _owedAcknowledgement = SerialLink::buildAcknowledgement(result.id);
        // Fits the buffer: readDataPacket refused lengths above capacity, and the payload is L
        // minus kPacketOverhead bytes.
        std::copy_n(result.payload(), result.payloadSize(), buffer);
        return static_cast<int>(result.payloadSize());
    }
    // Every kind but Packet yields 0, so callers cannot tell refused input from a quiet line.
    return 0;
}

void NonBtpSerialPortTransport::_sendOwedAcknowledgement()
{
    std::lock_guard<std::recursive_mutex> lock(_readLock);
    if (_owedAcknowledgement.empty())
        return;
    _writeAccessAsync(_owedAcknowledgement.data(), _owedAcknowledgement.size());
    // Cleared so each packet is acknowledged once; _deliver holds the same lock when it stores the
    // next one.
    _owedAcknowledgement.clear();
}

bool NonBtpSerialPortTransport::_waitWrite(uint64_t id, unsigned milliseconds)
{
    // The packet is out: the lines held go out while the terminal acknowledges it.
    logger::writeBatchedLines();
    // A semaphore rather than a condition variable: the reader's post is the
    // one wake-up, and the woken writer takes no lock after it.
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    // From tv_nsec 700000000 and a 1500 ms wait, seconds gain 1 and nanoseconds reach 1200000000,
    // which the carry below turns into one more second and 200000000.
    until.tv_sec += static_cast<time_t>(milliseconds / 1000);
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        ++until.tv_sec;
        until.tv_nsec -= 1000000000L;
    }
    // The semaphore lives on this stack frame; _addPacketId touches it only while it is in
    // _waiting, and every path below has it removed before sem_destroy.
    sem_t arrived;
    ::sem_init(&arrived, 0, 0);
    {
        std::lock_guard<std::mutex> guard(_ackLock);
        // An acknowledgement that came before this writer began waiting is consumed here, with no
        // wait.
        if (_acknowledged.erase(id) != 0) {
            ::sem_destroy(&arrived);
            return true;
        }
        _waiting[id] = &arrived;
    }
    int waited;
    do {
        // A signal restarts the wait against the same absolute deadline, so interruptions do not
        // lengthen it.
        waited = ::sem_clockwait(&arrived, CLOCK_MONOTONIC, &until);
    } while (waited != 0 && errno == EINTR);
    bool acknowledged = waited == 0;
    if (!acknowledged) {
        std::lock_guard<std::mutex> guard(_ackLock);
        // Gone: the reader posted it as the wait ended.
        acknowledged = _waiting.erase(id) == 0;
    }
    ::sem_destroy(&arrived);
    return acknowledged;
}

void NonBtpSerialPortTransport::_addPacketId(uint64_t id)
{
    std::lock_guard<std::mutex> guard(_ackLock);
    const auto waiting = _waiting.find(id);
    if (waiting != _waiting.end()) {
        // Under the lock: the writer's semaphore lives until it saw it removed.
        ::sem_post(waiting->second);
        _waiting.erase(waiting);
        return;
    }
    const Clock::time_point now = Clock::now();
    // Pruning runs only when an unclaimed identifier is recorded, oldest first: an entry recorded
    // 11 s ago is dropped, and one recorded 9 s ago stops the loop.
    while (!_arrivals.empty() && now - _arrivals.front().first > kAcknowledgementKept) {
        _acknowledged.erase(_arrivals.front().second);
        _arrivals.pop_front();
    }
    // A duplicate is not queued again, so its first arrival time still decides when it is pruned.
    if (_acknowledged.insert(id).second)
        _arrivals.emplace_back(now, id);
}

} // namespace Proxy
