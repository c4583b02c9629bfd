#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "LibMisc/Time.h"
#include "serial/FrameReader.h"
#include "LibMisc/WriterThread.h"
#include "serial/SerialPortTransport.h"

namespace Proxy {

// Confirmed-frame protocol: one reader thread receives everything on the
// line (frames, confirmations, rejections, the packet-protocol markers) while
// writers block until the reader delivers their confirmation. A write can
// only complete while that reader loop runs.
//
// Lock order, outermost first: frame-write lock, then serial-write lock;
// read lock, then serial-write lock; the transport lock comes last (reopen).
// A writer never takes the read lock and the reader never the frame-write lock.
// Writes the reader queues go out on the transport's one writer thread.
class ProxySerialPort : public LibMisc::SerialPortTransport {
public:
    // Returned by read when the terminal switched to the packet protocol.
    static constexpr int kPacketMarkerSeen = -887;
    static constexpr int kAcknowledgementMarkerSeen = -888;
    // Writes waiting for the writer thread, the one being written included.
    static constexpr size_t kQueuedWritesCap = 256;

    ProxySerialPort(const std::string& serialPortName, bool framed);

    // Sends a frame and waits for FE 06 up to the confirmation time-out; then
    // reopens the line and throws LibMisc::EWriteData. A line that takes
    // nothing for that long fails the write with SerialPort::WriteStalled:
    // the frame did not go out whole, and it is not sent again.
    int write(const unsigned char* data, size_t length) override;
    // One frame or control frame: L (data and its two check bytes copied into
    // the buffer), 0 when nothing is delivered, kPacketMarkerSeen or
    // kAcknowledgementMarkerSeen. Waits for the header up to the quiet limit.
    int read(unsigned char* buffer, size_t capacity) override;
    // How long read waits for the next frame or packet to begin before it
    // returns 0 (0, the default: without limit). A unit once begun is read
    // to its end as without the limit, so no byte is lost.
    void setQuietReadLimit(unsigned milliseconds);
    bool isConnected() const override;
    // Counts the openings (a reopen's too): bytes owed to one line never go
    // to the next.
    bool open() override;
    int read(std::vector<unsigned char>& data) override;
    // As write, but waits at most 500 ms and never throws for lack of a
    // confirmation (a stalled line still throws).
    int writeNotBloking(const unsigned char* data, size_t length) override;

    // One frame without awaiting its confirmation: the discovery probe goes
    // out before any reader runs, so a confirmed write could only time out.
    int writeFrame(const unsigned char* data, size_t length);
    // Unframed: capacity bytes within the time-out; SerialPort::ReadTimeout when fewer arrive.
    virtual int read(unsigned char* buffer, size_t capacity, unsigned milliseconds);
    virtual bool isDataAvailable() const;
    virtual void clearBuffer();

    // Drains the line in blocks until one block times out.
    void skipData(unsigned milliseconds);
    // Time since the last frame write or frame header read.
    LibMisc::TimeVal getWaitTime() const;

protected:
    uint16_t _calcCRC_16(const unsigned char* data, size_t length) const override;
    int _writeAccess(const unsigned char* data, size_t length) override;
    // For the line's reader, which must never wait for the line: the bytes
    // go out at once when the line takes them and nothing queued is ahead of
    // them, else they are queued for the writer thread. Beyond
    // kQueuedWritesCap they are dropped with a warning.
    void _writeAccessAsync(const unsigned char* data, size_t length);

    // The answer to the outstanding confirmed frame. The line numbers no
    // frame, so answers are matched by order: once a frame was given up
    // unanswered, the next answer within a confirmation time-out is its late
    // one and counts for no frame sent since.
    void _awaitAnswer();
    // Waits for the answer (0: without limit): 0 when the frame was
    // confirmed; -1 when it was refused too often, or when the time ran out:
    // then it is given up and what the line still holds of it discarded (the
    // input is the reader's: a frame it has begun or read ahead stays).
    int _wait(unsigned milliseconds);
    // The frame never went out whole: no answer can come for it.
    void _dropOutstanding();

    std::recursive_mutex _readLock;
    std::recursive_mutex _serialWriteLock;
    std::atomic<unsigned> _quietReadMs{0};

private:
    using Clock = std::chrono::steady_clock;

    // The unit that begins with `header`: as read.
    int _receive(const unsigned char* header, unsigned char* buffer, size_t capacity);
    int _onControlFrame(uint8_t code);
    // The reader got an answer (FE 06 or a refusal): true when it asks for
    // the outstanding frame again.
    bool _onAnswer(bool accepted);
    int _sendFrameAwaiting(const unsigned char* data, size_t length, bool keepForRepeat, unsigned milliseconds);
    void _restartActivity();
    void _logWrite(const unsigned char* data, size_t length) const;
    void _writeQueued(const std::vector<uint8_t>& block);
    // Needs _serialWriteLock: sends what a write at once left owed.
    void _writeOwed();
    bool _writeAtOnce(const unsigned char* data, size_t length);

    std::mutex _flagLock; // guards the four below
    std::condition_variable _flagCleared;
    bool _waiting = false; // a confirmed frame is outstanding
    bool _givenUp = false; // it was refused too often
    // Until then the next answer is the late one of a frame given up.
    std::optional<Clock::time_point> _lateAnswerUntil;
    // The outstanding frame's wait took such a late answer. Should the frame
    // be given up too, that answer may have been its own: no late one is
    // awaited for it, or every frame after an unanswered one would lose its
    // answer in turn.
    bool _tookLateAnswer = false;
    mutable std::mutex _activityLock;
    LibMisc::Stopwatch _lastActivity;
    std::recursive_mutex _frameWriteLock;
    // The part of a write at once the line did not take; guarded by
    // _serialWriteLock and sent before any other byte, unless the line was
    // opened again since: the rest of a message is no message to a new line.
    std::vector<uint8_t> _owed;
    unsigned _owedOpening = 0;
    std::atomic<unsigned> _openings{0};
    // Last: its thread uses the members above and is joined before they go.
    kiv_proxy::WriterThread _queuedWriter;
};

} // namespace Proxy
