#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv_proxy {

// Threads for connections that each hold one for as long as they last, at
// most `limit` at once. A thread whose connection ended waits for the next
// one instead of ending, so a connection does not pay for creating a thread;
// waiting threads sleep on a condition variable. The destructor lets running
// work finish and joins every thread.
class ConnectionThreads {
public:
    // Must not throw.
    using Work = std::function<void()>;

    explicit ConnectionThreads(size_t limit);
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // False when `limit` works still run after waiting up to `wait` for one
    // to end. Throws std::system_error when a new thread is needed and cannot
    // be created; the work is then dropped.
    bool run(Work work, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

private:
    void _serve();

    const size_t _limit;
    std::mutex _lock;
    std::condition_variable _arrived;
    std::condition_variable _freed; // a thread went back to waiting
    std::deque<Work> _waiting; // never more than the idle threads
    size_t _idle = 0;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

} // namespace kiv_proxy
