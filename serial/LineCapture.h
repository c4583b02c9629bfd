#pragma once

// The tap on the terminal line: every unit and line event copied into the
// queues of the captures that run (`kiv_proxy capture`), at most
// kMaxCaptures of them. Without a capture the line pays one relaxed atomic
// load. With captures, a producer builds the record once, outside every
// lock, and holds the registry lock and each queue's lock only to append a
// pointer: the line never waits for a capture's reader.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_proxy {

enum class LineDirection : uint8_t { None = 0, Inbound = 1, Outbound = 2 };

// The record kinds of a capture, as its first byte says.
enum class LineUnit : uint8_t { Frame = 0x01, ControlPair = 0x02, Packet = 0x03, Acknowledgement = 0x04, Event = 0x10 };

struct LineRecord {
    int64_t realtimeNs = 0; // CLOCK_REALTIME
    LineDirection direction = LineDirection::None;
    LineUnit unit = LineUnit::Event;
    std::vector<uint8_t> bytes; // the unit as on the wire, or the event's UTF-8 text
};
using SharedLineRecord = std::shared_ptr<const LineRecord>;

// One capture's records on their way to its reader. Bounded: a record that
// does not fit is dropped and counted, never waited for.
class CaptureQueue {
public:
    static constexpr size_t kRecordLimit = 4096;
    static constexpr size_t kByteLimit = 4 * 1024 * 1024;

    // std::system_error when no eventfd can be had.
    explicit CaptureQueue(size_t recordLimit = kRecordLimit, size_t byteLimit = kByteLimit);
    ~CaptureQueue();
    CaptureQueue(const CaptureQueue&) = delete;
    CaptureQueue& operator=(const CaptureQueue&) = delete;

    // O(1) under the lock: appends the pointer, or counts a drop.
    void push(const SharedLineRecord& record);

    struct Taken {
        std::vector<SharedLineRecord> records;
        uint64_t dropped = 0; // records dropped since the last take
    };
    // Swaps out what is queued; the reader writes it outside the lock.
    Taken take();

    // Readable (poll) once something was queued or dropped since the last take.
    int readyDescriptor() const { return _ready; }

private:
    const size_t _recordLimit;
    const size_t _byteLimit;
    const int _ready; // eventfd
    std::mutex _lock; // a leaf
    std::vector<SharedLineRecord> _records; // capacity _recordLimit: a push never allocates
    size_t _bytes = 0;
    uint64_t _dropped = 0;
    bool _signalled = false; // _ready was written since the last take
};

namespace line_capture {

inline constexpr size_t kMaxCaptures = 4;

// How many captures run; read relaxed by every recording point.
extern std::atomic<unsigned> g_running;

inline bool running() { return g_running.load(std::memory_order_relaxed) != 0; }

// The slow paths, for captures that run.
void recordCopy(LineDirection direction, LineUnit unit, const uint8_t* bytes, size_t length);
void recordEventText(std::string_view text);

// What a unit the service writes is, from its bytes: on a line where FE
// begins every control unit, no frame begins with FE.
LineUnit unitOf(const uint8_t* bytes, size_t length);

inline void recordRead(LineUnit unit, const uint8_t* bytes, size_t length)
{
    if (running())
        recordCopy(LineDirection::Inbound, unit, bytes, length);
}

inline void recordWritten(const uint8_t* bytes, size_t length)
{
    if (running())
        recordCopy(LineDirection::Outbound, unitOf(bytes, length), bytes, length);
}

inline void recordEvent(std::string_view text)
{
    if (running())
        recordEventText(text);
}

// For a text that costs something to make: `makeText` runs only while a
// capture runs.
template <class MakeText>
void recordEventWith(MakeText makeText)
{
    if (running())
        recordEventText(makeText());
}

// Wall-clock nanoseconds, as the records carry them.
int64_t realtimeNs();

// A capture's place among those that run, held for its life. Empty when
// kMaxCaptures run already.
class Attachment {
public:
    explicit Attachment(std::shared_ptr<CaptureQueue> queue);
    ~Attachment();
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    explicit operator bool() const { return _attached; }

private:
    std::shared_ptr<CaptureQueue> _queue;
    bool _attached = false;
};

} // namespace line_capture

} // namespace kiv_proxy
