/*
 * Serial transport that opens the device with fixed settings, frames outgoing messages with a
 * length field and a check, and reads framed or raw input. In framed mode, write sends a frame,
 * keeps it as the last frame, then reads a two-byte confirmation and may send the frame again;
 * read takes one frame, answers it with an accepted or refused confirmation and hands back its
 * data. Every line write goes through _writeLine, which reopens the port after a device error and
 * tries once more. Most calls take the transport's mutex, and some take it again while holding it
 * (reopen from a write, open from reopen), so that lock must be reentrant.
 */
#include "serial/SerialPortTransport.h"

#include <algorithm>

#include "LibMisc/Confirmation.h"
#include "LibMisc/ServiceCounters.h"
#include "logging/LineBatch.h"
#include "logging/Logger.h"
#include "serial/FrameReader.h"
#include "serial/LineCapture.h"
#include "serial/SerialPortInput.h"
#include "serial/WireFormat.h"

namespace LibMisc {

namespace {

// Time-outs in milliseconds: for the two confirmation bytes after a framed write, for the first
// bytes of an incoming message, and for the body of a frame.
constexpr unsigned kConfirmationReadTimeoutMs = 2000;
constexpr unsigned kHeaderTimeoutMs = 2000;
constexpr unsigned kBodyTimeoutMs = 5000;

struct Speed {
    unsigned bitsPerSecond;
    SerialPort::BaudRate code;
};
// The only speeds setBaudRate accepts, and the ones getBaudRate can map back; a device speed
// missing from this table reads back as 0.
constexpr Speed kSpeeds[] = {{4800, SerialPort::BAUD_4800},   {9600, SerialPort::BAUD_9600},
                             {19200, SerialPort::BAUD_19200}, {38400, SerialPort::BAUD_38400},
                             {57600, SerialPort::BAUD_57600}, {115200, SerialPort::BAUD_115200}};

} // namespace

SerialPortTransport::SerialPortTransport(const std::string& serialPortName, bool framed)
    : _serialPortName(serialPortName), _port(serialPortName), _framed(framed)
{
    // Ties the write stall limit to the confirmation time-out from the start (3000 ms unless set
    // later), so a stalled line holds a writer no longer than an unconfirmed frame.
    _port.SetWriteStallLimit(_confirmationTimeout);
}

SerialPortTransport::~SerialPortTransport()
{
    // A destructor must not throw, so every Close failure is only logged. Close runs with its
    // default, MayReopen.
    try {
        if (_port.IsOpen())
            _port.Close();
    } catch (...) {
        logger::Log::s_CoreLogger->error("[Serial Port] Unknown Close error");
    }
}

bool SerialPortTransport::open()
{
    Lock lock(_mutex);
    // Checked after each step: a step that leaves the port closed ends open with false and logs
    // that step's message. A step that throws a std::exception also gives false, with no log here.
    const auto failed = [this](const char* message) {
        if (_port.IsOpen())
            return false;
        logger::Log::s_CoreLogger->error(message);
        return true;
    };
    try {
        // Opens at 57600 and then switches to 115200, so the line ends up at 115200, 8 data bits,
        // no parity, one stop bit and no flow control.
        _port.Open(SerialPort::BAUD_57600, SerialPort::CHAR_SIZE_8, SerialPort::PARITY_NONE, SerialPort::STOP_BITS_1,
                   SerialPort::FLOW_CONTROL_NONE);
        if (failed("[Serial Port] Could not open serial port."))
            return false;
        _port.SetBaudRate(SerialPort::BAUD_115200);
        if (failed("[Serial Port] Could not set the baud rate."))
            return false;
        _port.SetCharSize(SerialPort::CHAR_SIZE_8);
        if (failed("[Serial Port] Could not set the character size."))
            return false;
        _port.SetParity(SerialPort::PARITY_NONE);
        if (failed("[Serial Port] Could not disable the parity."))
            return false;
        _port.SetNumOfStopBits(SerialPort::STOP_BITS_1);
        if (failed("[Serial Port] Could not set the number of stop bits."))
            return false;
        _port.SetFlowControl(SerialPort::FLOW_CONTROL_NONE);
        if (failed("[Serial Port] Could not use hardware flow control."))
            return false;
    } catch (const std::exception&) {
        return false;
    } catch (...) {
        logger::Log::s_CoreLogger->error("[Serial Port] Unknown open error");
        return false;
    }
    // True only when every step left the port open.
    return _port.IsOpen();
}

bool SerialPortTransport::isOpen() const
{
    Lock lock(_mutex);
    return _port.IsOpen();
}

// StaysClosed makes any reader blocked on the line fail at once instead of waiting for a reopen.
void SerialPortTransport::close() { _closePort(SerialPort::AfterClose::StaysClosed); }

void SerialPortTransport::_closePort(SerialPort::AfterClose after)
{
    Lock lock(_mutex);
    try {
        _port.Close(after);
    } catch (const std::exception& e) {
        logger::Log::s_CoreLogger->error("[Serial Port] Close error: {}", e.what());
    } catch (...) {
        logger::Log::s_CoreLogger->error("[Serial Port] Unknown close error");
    }
}

// Counts and records the reopen, then closes with MayReopen so that a reader blocked on the line
// keeps reading once open() succeeds. The mutex is taken again inside _closePort and open.
bool SerialPortTransport::reopen()
{
    Lock lock(_mutex);
    kiv_proxy::count(kiv_proxy::Counted::LineReopened);
    kiv_proxy::line_capture::recordEventWith([this] { return "reopened " + _serialPortName; });
    _closePort(SerialPort::AfterClose::MayReopen);
    return open();
}

void SerialPortTransport::setSerialPortName(const std::string& name)
{
    Lock lock(_mutex);
    _serialPortName = name;
    // The new path is stored here and passed to the device object; the open line is not touched.
    _port.SetSerialPortName(name);
}

std::string SerialPortTransport::getSerialPortName() const
{
    Lock lock(_mutex);
    return _serialPortName;
}

void SerialPortTransport::setConfirmationTimeout(unsigned milliseconds)
{
    // Not under the mutex: both values are atomic or set through the port, so any thread may call
    // this.
    _confirmationTimeout = milliseconds;
    // A line that takes nothing holds a writer no longer than a terminal that confirms nothing.
    _port.SetWriteStallLimit(milliseconds);
}

unsigned SerialPortTransport::getConfirmationTimeout() const { return _confirmationTimeout; }

bool SerialPortTransport::setBaudRate(unsigned bitsPerSecond)
{
    // The speed is looked up before the lock is taken; an unknown rate, e.g. 14400, is refused
    // without touching the port.
    const auto speed = std::find_if(std::begin(kSpeeds), std::end(kSpeeds),
                                    [bitsPerSecond](const Speed& s) { return s.bitsPerSecond == bitsPerSecond; });
    if (speed == std::end(kSpeeds)) {
        logger::Log::s_CoreLogger->error("[Serial Port] Error set speed. Serial port not supported {} baud rate",
                                         bitsPerSecond);
        return false;
    }
    Lock lock(_mutex);
    _port.SetBaudRate(speed->code);
    if (!_port.IsOpen())
        logger::Log::s_CoreLogger->error("[Serial Port] Could not set the baud rate.");
    // Success means the port is still open after the change.
    return _port.IsOpen();
}

unsigned SerialPortTransport::getBaudRate() const
{
    Lock lock(_mutex);
    try {
        const SerialPort::BaudRate code = _port.GetBaudRate();
        const auto speed =
            std::find_if(std::begin(kSpeeds), std::end(kSpeeds), [code](const Speed& s) { return s.code == code; });
        // A device code outside kSpeeds gives 0.
        return speed == std::end(kSpeeds) ? 0 : speed->bitsPerSecond;
    } catch (const std::exception& e) {
        logger::Log::s_CoreLogger->error("[Serial Port] Getbaudrate error: {}", e.what());
    } catch (...) {
        logger::Log::s_CoreLogger->error("[Serial Port] Unknown Getbaudrate error");
    }
    // Reached only when reading the speed threw; 57600 is then reported.
    return 57600;
}

void SerialPortTransport::setProtocolType(SpProtocolType type)
{
    // exchange makes the swap and the comparison one step, so a capture event is recorded only
    // when the type actually changes.
    if (_protocolType.exchange(type) != type)
        kiv_proxy::line_capture::recordEvent(type == SP_PACKETS ? "protocol: packets" : "protocol: confirmed frames");
}

SerialPortTransport::SpProtocolType SerialPortTransport::getProtocolType() { return _protocolType; }

int SerialPortTransport::write(const unsigned char* data, size_t length)
{
    Lock lock(_mutex);
    // Unframed data goes straight to the line: no last frame is kept and no confirmation is read.
    if (!_framed)
        return _writeAccess(data, length);
    const std::vector<uint8_t> frame = _buildFrame(data, length);
    // Kept before sending so that _repeatWrite can send the same bytes again.
    _setLastBuffer(frame);
    _writeAccess(frame.data(), frame.size());

    std::vector<unsigned char> confirmation;
    // Two bytes: the control prefix, then the verdict on the frame.
    _port.Read(confirmation, 2, kConfirmationReadTimeoutMs);
    // A reply without the prefix is ignored and leaves the repeat counter unchanged.
    if (confirmation[0] != SerialLink::kControlPrefix)
        return 0;
    // An acceptance resets the counter. A refusal resends the frame while the counter is at most
    // _repeatLimit (20); past that, the counter is reset and nothing is resent. The resend's own
    // confirmation is not read in this call.
    if (confirmation[1] == SerialLink::kAccepted)
        _repeatCounter = 0;
    else if (_repeatCounter <= _repeatLimit)
        _repeatWrite();
    else
        _repeatCounter = 0;
    // A framed write always reports 0, whatever the confirmation said.
    return 0;
}

int SerialPortTransport::read(unsigned char* buffer, size_t capacity)
{
    std::vector<unsigned char> data;
    read(data);
    // Bytes beyond `capacity` are dropped; the count copied is returned.
    const size_t count = std::min(capacity, data.size());
    std::copy_n(data.begin(), count, buffer);
    return static_cast<int>(count);
}

int SerialPortTransport::read(std::vector<unsigned char>& data)
{
    // The held log lines go out before the lock is taken and the line waited on.
    logger::writeBatchedLines(); // the reader's held lines, before the line is waited on
    Lock lock(_mutex);
    std::vector<unsigned char> header;
    if (!_framed) {
        // Bytes pass through as they come: the first within the header
        // time-out, then whatever else is already waiting.
        _port.Read(header, 1, kHeaderTimeoutMs);
        unsigned char rest[4096];
        // A 1 ms time-out only collects what is already there. A read error (-2) is turned into no
        // extra bytes by the max below.
        const int more = _port.ReadBytes(rest, sizeof rest, 1, 0);
        data.push_back(header[0]);
        data.insert(data.end(), rest, rest + std::max(more, 0));
        return 0;
    }
    // The two header bytes hand the frame reader the start of the length field.
    _port.Read(header, 2, kHeaderTimeoutMs);
    SerialLink::SerialPortInput input(_port);
    std::vector<uint8_t> frame;
    // A frame carries at least its check; a shorter length field is refused.
    const SerialLink::FrameResult result = SerialLink::readFrame(
        header.data(), {false, SerialLink::kCheckSize, UINT16_MAX, kBodyTimeoutMs}, input, _check(), frame);
    // Any result other than a whole frame (a bad check or otherwise) discards both device buffers
    // and sends a refusal.
    if (result.kind != SerialLink::FrameResult::Kind::Frame) {
        _port.FlushIOBuffers();
        if (result.kind == SerialLink::FrameResult::Kind::BadCheck)
            logger::Log::s_CoreLogger->warn("[Serial Port] Not match hash! calcHash: {}, recvHash: {}",
                                            result.calculated, result.received);
        _writeAccess(Confirmation::kRefused, sizeof Confirmation::kRefused);
        return 0;
    }
    // The acceptance goes out before the data is returned to the caller.
    _writeAccess(Confirmation::kAccepted, sizeof Confirmation::kAccepted);
    // Only the data: it skips the length field and leaves out the trailing check, so a length
    // field of L gives L minus kCheckSize bytes. `data` is appended to, not cleared.
    data.insert(data.end(), frame.begin() + SerialLink::kLengthSize,
                frame.begin() + SerialLink::kLengthSize + result.length - SerialLink::kCheckSize);
    return 0;
}

int SerialPortTransport::writeNotBloking(const unsigned char* data, size_t length)
{
    Lock lock(_mutex);
    // Frames the data but neither keeps it as the last frame nor reads a confirmation. The write
    // still goes through _writeAccess, so it can wait up to the stall limit.
    const std::vector<uint8_t> frame = _buildFrame(data, length);
    _writeAccess(frame.data(), frame.size());
    return 0;
}

std::string SerialPortTransport::getSerialPortPath(SerialPortName name)
{
    switch (name) {
    case TTY_S1:
        return "/dev/ttyS1";
    case TTY_S2:
        return "/dev/ttyS2";
    case TTY_S3:
        return "/dev/ttyS3";
    case TTY_GS0:
        return "/dev/ttyGS0";
    case TTY_ACM0:
        return "/dev/ttyACM0";
    case TTY_ACM1:
        return "/dev/ttyACM1";
    case TTY_ACM2:
        return "/dev/ttyACM2";
    case TTY_ACM3:
        return "/dev/ttyACM3";
    // TTY_S0 and any value outside the enumeration both map to ttyS0.
    default:
        return "/dev/ttyS0";
    }
}

uint16_t SerialPortTransport::_calcCRC_16(const unsigned char* data, size_t length) const
{
    // A virtual slot, so a derived transport's check also applies to framing through _check; this
    // base uses the XOR word check.
    return SerialLink::xorWordCheck(data, length);
}

int SerialPortTransport::_writeAccess(const unsigned char* data, size_t length)
{
    return _writeLine(data, length, true);
}

int SerialPortTransport::_writeLine(const unsigned char* data, size_t length, bool unit)
{
    namespace capture = kiv_proxy::line_capture;
    // At most two attempts: the second runs only after a device error and a reopen. If both fail,
    // the data is dropped and 0 is returned.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Before the write: the answer it brings is read after it.
        if (unit)
            capture::recordWritten(data, length);
        try {
            _port.Write(data, static_cast<unsigned>(length));
            return 0;
        } catch (const SerialPort::WriteStalled& e) {
            // Not tried again: the wait already took a confirmation time-out.
            // The part on the line is no message: it never goes out.
            logger::Log::s_CoreLogger->warn("[Serial Port] Write error: {}", e.what());
            capture::recordEvent("not taken whole by the line: the write stalled");
            // Discards the partly written bytes still in the output buffer before the stall is
            // passed to the caller.
            _port.FlushOutputBuffer();
            throw;
        } catch (const std::runtime_error& e) {
            logger::Log::s_CoreLogger->warn("[Serial Port] Write error: {}. Reopen...", e.what());
            capture::recordEventWith(
                [&] { return std::string("not taken whole by the line: ") + e.what() + "; the line is reopened"; });
            // Runs while the caller holds the mutex; reopen takes it again. An exception that is
            // not a runtime_error, such as NotOpen, is not caught and passes to the caller.
            reopen();
        }
    }
    return 0;
}

void SerialPortTransport::_repeatWrite()
{
    logger::Log::s_CoreLogger->info("Repeat write\n");
    std::vector<uint8_t> frame;
    {
        // The frame is copied under its own lock and written outside it, so a writer replacing
        // _lastFrame is not blocked for the length of a line write.
        std::lock_guard<std::mutex> guard(_lastFrameLock);
        frame = _lastFrame;
    }
    if (!frame.empty()) {
        // The counter is incremented first, and the original send counts as attempt 1: from 0 it
        // becomes 1, and this resend is attempt 2.
        const int attempt = ++_repeatCounter + 1;
        kiv_proxy::count(kiv_proxy::Counted::FrameResent);
        kiv_proxy::line_capture::recordEventWith([attempt] { return "resent frame, attempt " + std::to_string(attempt); });
        _writeAccess(frame.data(), frame.size());
        return;
    }
    logger::Log::s_CoreLogger->info("Last buffer is empty, write keep alive");
    // With no stored frame, the keep-alive frame goes out and the repeat counter is left
    // unchanged.
    _writeAccess(SerialLink::kKeepAliveFrame, sizeof SerialLink::kKeepAliveFrame);
}

void SerialPortTransport::_clearLastBuffer()
{
    std::lock_guard<std::mutex> guard(_lastFrameLock);
    // Once cleared, the next repeat sends the keep-alive frame instead.
    _lastFrame.clear();
}

void SerialPortTransport::_setLastBuffer(const std::vector<uint8_t>& frame)
{
    std::lock_guard<std::mutex> guard(_lastFrameLock);
    _lastFrame = frame;
}

std::vector<uint8_t> SerialPortTransport::_buildFrame(const unsigned char* data, size_t length) const
{
    return SerialLink::buildFrame(data, length, _check());
}

SerialLink::Check SerialPortTransport::_check() const
{
    // Captures `this`, so the check must not outlive the transport. It calls through the virtual
    // _calcCRC_16, so overrides apply.
    return [this](const uint8_t* bytes, size_t length) { return _calcCRC_16(bytes, length); };
}

} // namespace LibMisc
