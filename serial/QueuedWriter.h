#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace SerialLink {

// Writes blocks in the order they were posted on one thread of its own, for
// a caller that must not wait for the line (the reader owes the terminal its
// acknowledgements). The thread starts with the writer (or, if it could not
// be created then, with a later block) and sleeps on a condition variable
// while there is nothing to write. The destructor lets the
// block being written finish, discards the rest (they belong to a line that
// is going away) and joins the thread.
class QueuedWriter {
public:
    // `write` must not throw; it runs on the writer thread only.
    using Write = std::function<void(const std::vector<uint8_t>&)>;

    QueuedWriter(Write write, size_t capacity);
    ~QueuedWriter();
    QueuedWriter(const QueuedWriter&) = delete;
    QueuedWriter& operator=(const QueuedWriter&) = delete;

    // False when `capacity` blocks are already queued or being written, or
    // there is no thread to write them: the new block is dropped, so those
    // already accepted keep their order.
    bool post(std::vector<uint8_t> block);

private:
    void _run();
    // Needs _lock: false when the thread cannot be created now.
    bool _startLocked();

    const Write _write;
    const size_t _capacity;
    std::mutex _lock;
    std::condition_variable _changed;
    std::deque<std::vector<uint8_t>> _blocks; // the front one is being written
    bool _stopping = false;
    std::thread _thread;
};

} // namespace SerialLink
