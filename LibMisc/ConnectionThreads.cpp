/*
 * Keeps up to a limit of threads that each run one piece of work at a time and then wait for the
 * next. run() hands work to an idle thread through the _waiting queue, creates a thread while
 * under the limit, or waits on _freed for a thread to go idle. _lock guards the queue, the idle
 * count and _stopping.
 */
#include "LibMisc/ConnectionThreads.h"

namespace kiv_proxy {

ConnectionThreads::ConnectionThreads(size_t limit) : _limit(limit) {}

ConnectionThreads::~ConnectionThreads()
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
    }
    _arrived.notify_all();
    for (auto& thread : _threads)
        thread.join();
}

bool ConnectionThreads::run(Work work, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> guard(_lock);
    // Ready when an idle thread has no work queued for it, or a new thread may be made.
    _freed.wait_for(guard, wait, [this] { return _idle > _waiting.size() || _threads.size() < _limit; });
    if (_idle > _waiting.size()) {
        _waiting.push_back(std::move(work));
        // Woken after the unlock, the thread does not block again on the lock.
        guard.unlock();
        _arrived.notify_one();
        return true;
    }
    if (_threads.size() >= _limit)
        return false;
    _threads.emplace_back([this, first = std::move(work)]() mutable {
        first();
        first = nullptr; // what it held goes with the connection
        _serve();
    });
    return true;
}

void ConnectionThreads::_serve()
{
    std::unique_lock<std::mutex> guard(_lock);
    for (;;) {
        ++_idle;
        _freed.notify_one();
        // Queued work is still taken after stop; a thread returns only when stopping with the
        // queue empty.
        _arrived.wait(guard, [this] { return _stopping || !_waiting.empty(); });
        --_idle;
        if (_waiting.empty())
            return;
        Work work = std::move(_waiting.front());
        _waiting.pop_front();
        guard.unlock();
        work();
        work = nullptr;
        guard.lock();
    }
}

} // namespace kiv_proxy
