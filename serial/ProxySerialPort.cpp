/*
 * Implements the confirmed-frame side of the serial link on SerialPortTransport. A writer builds a
 * frame, marks an answer as awaited and blocks in _wait. The reader's read and _receive parse
 * frames, confirm or refuse them, and route FE control codes through _onControlFrame to _onAnswer,
 * which wakes the writer through _flagCleared. Answers carry no frame number, so _lateAnswerUntil
 * and _tookLateAnswer assign a stray answer to a frame already given up. Reader writes go out at
 * once or on the writer thread, and an unsent tail stays in _owed for the next _writeAccess.
 */
#include "serial/ProxySerialPort.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "LibMisc/Confirmation.h"
#include "LibMisc/ServiceCounters.h"
#include "logging/LineBatch.h"
#include "logging/Logger.h"
#include "serial/LineCapture.h"
#include "serial/SerialPortExceptions.h"
#include "serial/SerialPortInput.h"
#include "serial/WireFormat.h"

namespace Proxy {

namespace {

// Time allowed for a frame's body once its header is read, passed to readFrame.
constexpr unsigned kBodyTimeoutMs = 500;
constexpr unsigned kNotBlockingWaitMs = 500;
// Size of the vector read's stack buffer, so one call appends at most 8192 bytes.
constexpr size_t kVectorReadCapacity = 8192;
constexpr unsigned kSkipBlock = 32768;

using Lock = std::lock_guard<std::recursive_mutex>;

} // namespace

// The queued writer is bounded by kQueuedWritesCap; posts beyond it fail, and the caller drops
// those bytes.
ProxySerialPort::ProxySerialPort(const std::string& serialPortName, bool framed)
    : SerialPortTransport(serialPortName, framed),
      _queuedWriter(kQueuedWritesCap)
{
}

int ProxySerialPort::write(const unsigned char* data, size_t length)
{
    Lock lock(_frameWriteLock);
    // _frameWriteLock covers the whole send-and-wait, so only one confirmed frame is ever
    // outstanding, which lets answers be matched by order.
    if (_sendFrameAwaiting(data, length, true, _confirmationTimeout) == 0) {
        _clearLastBuffer();
        return 0;
    }
    // The repeat counter is reset so the next frame starts with its full allowance of re-sends.
    reopen();
    _repeatCounter = 0;
    throw LibMisc::EWriteData();
}

int ProxySerialPort::writeNotBloking(const unsigned char* data, size_t length)
{
    Lock lock(_frameWriteLock);
    // The result is ignored: a refused or unanswered frame still returns 0, and nothing is kept as
    // the last buffer.
    _sendFrameAwaiting(data, length, false, kNotBlockingWaitMs);
    return 0;
}

int ProxySerialPort::_sendFrameAwaiting(const unsigned char* data, size_t length, bool keepForRepeat,
                                        unsigned milliseconds)
{
    _restartActivity();
    const std::vector<uint8_t> frame = _buildFrame(data, length);
    if (keepForRepeat)
        _setLastBuffer(frame);
    // Marked before the bytes go out, so an answer the reader takes before _wait starts still
    // finds _waiting set and is not dropped.
    _awaitAnswer();
    try {
        _writeAccess(frame.data(), frame.size());
    } catch (...) {
        // Its writer fails: a refusal must not send it later after all.
        _dropOutstanding();
        if (keepForRepeat)
            _clearLastBuffer();
        throw;
    }
    return _wait(milliseconds);
}

int ProxySerialPort::read(unsigned char* buffer, size_t capacity)
{
    logger::writeBatchedLines(); // the reader's held lines, before the line is waited on
    Lock lock(_readLock);
    unsigned char header[SerialLink::kLengthSize];
    // Only the header wait honours the quiet limit; with a 200 ms limit and one header byte
    // arrived, the second byte is then awaited without limit.
    const size_t begun = _port.ReadUpTo(header, sizeof header, _quietReadMs);
    if (begun == 0)
        return 0; // the line stayed quiet
    // A header begun is read to its end, as without the limit.
    if (begun < sizeof header)
        _port.ReadUpTo(header + begun, sizeof header - begun, 0);
    if (logger::Log::isHexDumpEnable())
        logger::Log::s_CoreLogger->info("[Serial Port] Read: {}", kiv_proxy::HexDump16ToString(header, sizeof header));
    _restartActivity();
    try {
        return _receive(header, buffer, capacity);
    } catch (const SerialPort::WriteStalled&) {
        // Our answer did not go out (logged where it stalled): an unconfirmed
        // frame is not delivered, the terminal sends it again.
        return 0;
    }
}

int ProxySerialPort::_receive(const unsigned char* header, unsigned char* buffer, size_t capacity)
{
    SerialLink::SerialPortInput input(_port);
    std::vector<uint8_t> frame;
    const SerialLink::FrameResult result =
        SerialLink::readFrame(header, {_framed, 1, capacity, kBodyTimeoutMs}, input, _check(), frame);
    using Kind = SerialLink::FrameResult::Kind;
    namespace capture = kiv_proxy::line_capture;
    switch (result.kind) {
    case Kind::Control:
        return _onControlFrame(result.code);
    case Kind::BadLength:
        capture::recordEventWith(
            [&] { return "refused by the service: bad length " + std::to_string(result.length); });
        // Flushing drops the rest of a broken frame so the next header read starts clean; the
        // refusal written after the switch asks the terminal for the frame again.
        _port.FlushInputBuffer();
        break;
    case Kind::ShortBody:
        logger::Log::s_CoreLogger->warn("Read timeout, size: {}", result.length);
        capture::recordEventWith(
            [&] { return "refused by the service: frame of length " + std::to_string(result.length) + " incomplete"; });
        _port.FlushInputBuffer();
        break;
    case Kind::BadCheck:
        capture::recordRead(kiv_proxy::LineUnit::Frame, frame.data(), frame.size());
        capture::recordEvent("refused by the service: bad check");
        _port.FlushInputBuffer();
        logger::Log::s_CoreLogger->warn("Not match hash! calcHash: {}, recvHash: {}", result.calculated,
                                        result.received);
        break;
    case Kind::Frame:
        capture::recordRead(kiv_proxy::LineUnit::Frame, frame.data(), frame.size());
        // The confirmation goes out on the blocking path, so it waits for the serial-write lock
        // and for any owed tail.
        _writeAccess(LibMisc::Confirmation::kAccepted, sizeof LibMisc::Confirmation::kAccepted);
        std::copy_n(frame.begin() + SerialLink::kLengthSize, result.length, buffer);
        return result.length;
    }
    // Every refused kind ends here with the refusal code.
    _writeAccess(LibMisc::Confirmation::kRefused, sizeof LibMisc::Confirmation::kRefused);
    return 0;
}

int ProxySerialPort::_onControlFrame(uint8_t code)
{
    namespace capture = kiv_proxy::line_capture;
    // A marker begins a packet or an acknowledgement: recorded whole once read.
    if (code != SerialLink::kPacketMarker && code != SerialLink::kAcknowledgementMarker) {
        const uint8_t pair[] = {SerialLink::kControlPrefix, code};
        capture::recordRead(kiv_proxy::LineUnit::ControlPair, pair, sizeof pair);
    }
    switch (code) {
    case SerialLink::kAccepted:
        _onAnswer(true);
        return 0;
    case SerialLink::kPacketMarker:
        // The switch is one-way here; the unit's remaining bytes are left for the caller to read
        // in the packet protocol.
        setProtocolType(SP_PACKETS);
        return kPacketMarkerSeen;
    case SerialLink::kAcknowledgementMarker:
        setProtocolType(SP_PACKETS);
        return kAcknowledgementMarkerSeen;
    default:
        // Any other FE xx refuses the outstanding frame; after too many
        // re-sends it is given up, and its writer fails as on a time-out.
        kiv_proxy::count(kiv_proxy::Counted::FrameRefused);
        capture::recordEvent("refused by the terminal");
        if (_onAnswer(false))
            _repeatWrite();
        return 0;
    }
}

bool ProxySerialPort::_onAnswer(bool accepted)
{
    {
        std::lock_guard<std::mutex> guard(_flagLock);
        // An expired window counts as none; either way it is cleared, so at most one answer is
        // taken as late.
        const bool late = _lateAnswerUntil && Clock::now() < *_lateAnswerUntil;
        _lateAnswerUntil.reset();
        if (late) {
            // Records that a frame now waiting had an answer taken as late, so _wait opens no new
            // window if that frame times out.
            _tookLateAnswer = _waiting;
            return false;
        }
        // A refusal within the repeat allowance leaves the writer waiting and asks the caller to
        // resend; the counter is not changed here.
        if (!accepted && _repeatCounter <= _repeatLimit)
            return true;
        _repeatCounter = 0;
        // An answer with no writer waiting, for example after a time-out once the late window has
        // passed, is dropped.
        if (!_waiting)
            return false;
        _waiting = false;
        _givenUp = !accepted;
    }
    // Notified after the lock is released, so the woken writer does not block on _flagLock again.
    _flagCleared.notify_all();
    return false;
}

void ProxySerialPort::setQuietReadLimit(unsigned milliseconds) { _quietReadMs = milliseconds; }

bool ProxySerialPort::isConnected() const { return isOpen(); }

int ProxySerialPort::read(std::vector<unsigned char>& data)
{
    unsigned char buffer[kVectorReadCapacity];
    // Goes through the virtual framed read; negative sentinels are returned but append nothing.
    const int result = read(buffer, sizeof buffer);
    if (result > 0)
        data.insert(data.end(), buffer, buffer + result);
    return result;
}

int ProxySerialPort::read(unsigned char* buffer, size_t capacity, unsigned milliseconds)
{
    std::vector<unsigned char> received;
    _port.Read(received, static_cast<unsigned>(capacity), milliseconds);
    // min keeps the copy within capacity even if the port returns more than asked.
    const size_t count = std::min(received.size(), capacity);
    std::copy_n(received.begin(), count, buffer);
    return static_cast<int>(count);
}

bool ProxySerialPort::isDataAvailable() const { return _port.IsDataAvailable(); }

void ProxySerialPort::clearBuffer() { _port.FlushIOBuffers(); }

void ProxySerialPort::skipData(unsigned milliseconds)
{
    for (;;) {
        std::vector<unsigned char> block;
        try {
            // Each block waits up to the given time; the loop ends only on a block timeout, or
            // silently on any other exception.
            _port.Read(block, kSkipBlock, milliseconds);
            logger::Log::s_CoreLogger->info("[Serial Port] Skip: {}", block.size());
        } catch (const SerialPort::ReadTimeout&) {
            logger::Log::s_CoreLogger->info("[Serial Port] Skip: {}", block.size());
            return;
        } catch (...) {
            return;
        }
    }
}

LibMisc::TimeVal ProxySerialPort::getWaitTime() const
{
    std::lock_guard<std::mutex> guard(_activityLock);
    return _lastActivity.getTime();
}

uint16_t ProxySerialPort::_calcCRC_16(const unsigned char* data, size_t length) const
{
    return SerialLink::coveredWordCheck(data, length);
}

int ProxySerialPort::writeFrame(const unsigned char* data, size_t length)
{
    const std::vector<uint8_t> frame = _buildFrame(data, length);
    // Nothing is marked awaited, so a confirmation that arrives for this frame finds no writer and
    // is dropped.
    return _writeAccess(frame.data(), frame.size());
}

int ProxySerialPort::_writeAccess(const unsigned char* data, size_t length)
{
    Lock lock(_serialWriteLock);
    // Owed bytes go first even for a zero-length call, which is how the empty block posted by
    // _writeAtOnce sends just the tail.
    _writeOwed();
    if (length == 0)
        return 0;
    _logWrite(data, length);
    return SerialPortTransport::_writeAccess(data, length);
}

bool ProxySerialPort::open()
{
    // Counted before opening, so even a failed open makes bytes owed to the earlier line stale.
    ++_openings;
    return SerialPortTransport::open();
}

void ProxySerialPort::_writeOwed()
{
    if (_owed.empty())
        return;
    // Moved out and cleared first, so the tail is attempted at most once even if _writeLine
    // throws.
    const std::vector<uint8_t> owed = std::move(_owed);
    _owed.clear();
    if (_owedOpening != _openings) {
        kiv_proxy::line_capture::recordEvent("not taken whole by the line: it was opened again before the rest");
        return;
    }
    _logWrite(owed.data(), owed.size());
    // The rest of a unit recorded whole when its first part went out.
    _writeLine(owed.data(), owed.size(), false);
}

bool ProxySerialPort::_writeAtOnce(const unsigned char* data, size_t length)
{
    // Only the reader posts, so an idle queue stays idle until it returns.
    if (!_queuedWriter.idle() || !_serialWriteLock.try_lock())
        return false;
    Lock lock(_serialWriteLock, std::adopt_lock);
    if (!_owed.empty())
        return false; // what is owed goes out first
    size_t written = 0;
    try {
        // WriteAvailable may take only part of the data: 20 of 32 bytes leaves 12 owed.
        written = _port.WriteAvailable(data, length);
    } catch (const std::exception&) {
        return false; // the queued write reports it and reopens the line
    }
    if (written == 0)
        return false;
    // Recorded whole: what the line did not take yet goes out next, before any other byte.
    kiv_proxy::line_capture::recordWritten(data, length);
    _logWrite(data, written);
    if (written < length) {
        // Whoever writes next sends the rest first, so nothing comes between;
        // the writer thread is asked to, or the next write does it.
        _owed.assign(data + written, data + length);
        // The opening is stored with the tail so _writeOwed can tell whether the line was
        // reopened.
        _owedOpening = _openings;
        (void)_queuedWriter.post([this] { _writeQueued({}); });
    }
    return true;
}

void ProxySerialPort::_writeAccessAsync(const unsigned char* data, size_t length)
{
    if (_writeAtOnce(data, length))
        return;
    // The newest is dropped rather than an older one: the terminal sends a
    // packet again when its acknowledgement never comes, and the queued
    // writes keep their order.
    if (!_queuedWriter.post([this, block = std::vector<uint8_t>(data, data + length)] { _writeQueued(block); }))
        logger::Log::s_CoreLogger->warn("[Serial Port] Asynchronous write queue full, {} bytes dropped", length);
}

void ProxySerialPort::_writeQueued(const std::vector<uint8_t>& block)
{
    try {
        // Called non-virtually, so a subclass override of _writeAccess is bypassed on the writer
        // thread.
        ProxySerialPort::_writeAccess(block.data(), block.size());
    } catch (const std::exception& e) {
        // Logged and not rethrown, since nothing on the writer thread could handle it.
        logger::Log::s_CoreLogger->error("[Serial Port] Asynchronous write error: {}", e.what());
    }
}

void ProxySerialPort::_logWrite(const unsigned char* data, size_t length) const
{
    if (logger::Log::isHexDumpEnable())
        logger::Log::s_CoreLogger->info("[Serial Port] Write: {}", kiv_proxy::HexDump16ToString(data, length));
}

void ProxySerialPort::_awaitAnswer()
{
    std::lock_guard<std::mutex> guard(_flagLock);
    _waiting = true;
    _givenUp = false;
    _tookLateAnswer = false;
}

void ProxySerialPort::_dropOutstanding()
{
    std::lock_guard<std::mutex> guard(_flagLock);
    // No notify is needed: the caller is the writer itself, and it rethrows.
    _waiting = false;
}

int ProxySerialPort::_wait(unsigned milliseconds)
{
    // The frame is out: the lines held go out while the terminal answers.
    logger::writeBatchedLines();
    std::unique_lock<std::mutex> guard(_flagLock);
    const auto answered = [this] { return !_waiting; };
    // A zero wait blocks until an answer or a final refusal clears _waiting.
    if (milliseconds == 0)
        _flagCleared.wait(guard, answered);
    else if (!_flagCleared.wait_for(guard, std::chrono::milliseconds(milliseconds), answered)) {
        // Given up under the lock, so an answer arriving from now on is handled as late.
        _waiting = false;
        if (!_tookLateAnswer)
            _lateAnswerUntil = Clock::now() + std::chrono::milliseconds(_confirmationTimeout);
        // Released before the flush so the reader can go on handling answers during the port call.
        guard.unlock();
        _port.FlushOutputBuffer();
        return -1;
    }
    // _givenUp was set by _onAnswer when a refusal beyond the allowance cleared _waiting.
    return _givenUp ? -1 : 0;
}

void ProxySerialPort::_restartActivity()
{
    std::lock_guard<std::mutex> guard(_activityLock);
    _lastActivity.reset();
}

} // namespace Proxy
