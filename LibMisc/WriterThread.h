#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kiv_proxy {

// One thread of its own that runs posted writes one after another, in the
// order they were posted, for callers that must not wait for them (the line's
// reader owes the terminal acknowledgements and replies). The thread starts
// with the writer, so writes do not depend on a thread created in a moment
// of shortage (if it cannot be created then, a later post tries again), and
// sleeps on a condition variable while there is nothing to write. The
// destructor lets the write in progress finish, drops the rest and joins.
class WriterThread {
public:
    // Runs on the writer thread only; must not throw.
    using Write = std::function<void()>;

    explicit WriterThread(size_t capacity);
    ~WriterThread();
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

    // False when `capacity` writes are already waiting or running, or there
    // is no thread to run them: the new one is dropped, so those already
    // accepted keep their order.
    bool post(Write write);
    // True when no write waits or runs.
    bool idle();

private:
    void _run();
    // Needs _lock: false when the thread cannot be created now.
    bool _startLocked();

    const size_t _capacity;
    std::mutex _lock;
    std::condition_variable _changed;
    std::deque<Write> _writes; // the front one is running
    bool _stopping = false;
    std::thread _thread;
};

} // namespace kiv_proxy
