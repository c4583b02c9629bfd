/*
 * Copies line traffic to capture readers without making the line wait. A CaptureQueue holds shared
 * record pointers under a small lock and signals an eventfd once per batch. Its reader polls that
 * eventfd and takes everything in one swap. A fixed array holds up to kMaxCaptures queues; each
 * record is built once and distributed to every queue present. An Attachment claims a slot for a
 * queue's lifetime and keeps g_running in step, which the inline recorders check before doing any
 * work.
 */
#include "serial/LineCapture.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "serial/WireFormat.h"

namespace kiv_proxy {

CaptureQueue::CaptureQueue(size_t recordLimit, size_t byteLimit)
    : _recordLimit(recordLimit), _byteLimit(byteLimit), _ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Non-blocking, so take's read returns at once when nothing was written.
    if (_ready < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    _records.reserve(_recordLimit);
}

CaptureQueue::~CaptureQueue() { ::close(_ready); }

void CaptureQueue::push(const SharedLineRecord& record)
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Dropped when either bound is hit: with 10 bytes of room under the 4 MiB limit, a 20-byte
        // record is counted as a drop, not queued.
        if (_records.size() < _recordLimit && _bytes + record->bytes.size() <= _byteLimit) {
            _records.push_back(record);
            _bytes += record->bytes.size();
        } else {
            ++_dropped;
        }
        // Only the first push after a take writes the eventfd; later ones skip the system call.
        if (_signalled)
            return;
        _signalled = true;
    }
    // Never fails short of a counter near 2^64; a lost wake-up would only
    // delay the reader, and the next take clears it anyway.
    (void)::eventfd_write(_ready, 1);
}

CaptureQueue::Taken CaptureQueue::take()
{
    Taken taken;
    // Reserved before the swap, so `_records` gets this capacity back and the next pushes never
    // allocate under the lock.
    taken.records.reserve(_recordLimit);
    // Cleared before the swap: a push after it writes the eventfd again.
    eventfd_t ignored;
    (void)::eventfd_read(_ready, &ignored);
    std::lock_guard<std::mutex> guard(_lock);
    taken.records.swap(_records);
    taken.dropped = std::exchange(_dropped, 0);
    _bytes = 0;
    _signalled = false;
    return taken;
}

namespace line_capture {

std::atomic<unsigned> g_running{0};

namespace {

// Taken by producers only while captures run, and held just to append a
// pointer to each queue (whose lock is taken inside it): a leaf.
std::mutex g_registryLock;
std::array<std::shared_ptr<CaptureQueue>, kMaxCaptures> g_queues;

void distribute(SharedLineRecord record)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    // Every queue gets the same pointer; the record's bytes are never copied per queue.
    for (const auto& queue : g_queues)
        if (queue)
            queue->push(record);
}

} // namespace

int64_t realtimeNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Seconds times 10^9 plus nanoseconds: 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

LineUnit unitOf(const uint8_t* bytes, size_t length)
{
    // Anything under two bytes, or not starting with the control prefix, counts as a frame; the
    // second byte then picks packet, acknowledgement or, failing both, control pair.
    if (length < 2 || bytes[0] != SerialLink::kControlPrefix)
        return LineUnit::Frame;
    if (bytes[1] == SerialLink::kPacketMarker)
        return LineUnit::Packet;
    if (bytes[1] == SerialLink::kAcknowledgementMarker)
        return LineUnit::Acknowledgement;
    return LineUnit::ControlPair;
}

void recordCopy(LineDirection direction, LineUnit unit, const uint8_t* bytes, size_t length)
{
    auto record = std::make_shared<LineRecord>();
    record->realtimeNs = realtimeNs();
    record->direction = direction;
    record->unit = unit;
    record->bytes.assign(bytes, bytes + length);
    distribute(std::move(record));
}

void recordEventText(std::string_view text)
{
    recordCopy(LineDirection::None, LineUnit::Event, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

Attachment::Attachment(std::shared_ptr<CaptureQueue> queue) : _queue(std::move(queue))
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    // Takes the first empty slot; when all kMaxCaptures are full, `_attached` stays false and
    // nothing is counted.
    for (auto& slot : g_queues) {
        if (!slot) {
            slot = _queue;
            _attached = true;
            g_running.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

Attachment::~Attachment()
{
    // A queue that never got a slot is not in the array, so only an attached one is searched for
    // and removed.
    if (!_attached)
        return;
    std::lock_guard<std::mutex> guard(g_registryLock);
    for (auto& slot : g_queues) {
        if (slot == _queue) {
            slot.reset();
            g_running.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }
}

} // namespace line_capture

} // namespace kiv_proxy
