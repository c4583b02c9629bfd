/*
 * Queues std::function writes under one mutex and runs them on a single thread that the
 * constructor starts. post() appends a write and wakes the thread. The thread runs the front write
 * unlocked and removes it only afterwards, so the running write still counts toward capacity and
 * idle().
 */
#include "LibMisc/WriterThread.h"

#include <system_error>
#include <utility>

namespace kiv_proxy {

WriterThread::WriterThread(size_t capacity) : _capacity(capacity)
{
    std::lock_guard<std::mutex> guard(_lock);
    _startLocked();
}

WriterThread::~WriterThread()
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Set under the lock so the thread, which checks it in its wait predicate, cannot miss the
        // wakeup.
        _stopping = true;
    }
    _changed.notify_one();
    if (_thread.joinable())
        _thread.join();
}

bool WriterThread::_startLocked()
{
    if (_thread.joinable())
        return true;
    try {
        _thread = std::thread([this] { _run(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool WriterThread::post(Write write)
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_stopping || _writes.size() >= _capacity || !_startLocked())
            return false;
        _writes.push_back(std::move(write));
    }
    _changed.notify_one();
    return true;
}

bool WriterThread::idle()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _writes.empty();
}

void WriterThread::_run()
{
    std::unique_lock<std::mutex> guard(_lock);
    for (;;) {
        _changed.wait(guard, [this] { return _stopping || !_writes.empty(); });
        // Stopping wins over queued writes: those still waiting are dropped when the destructor
        // runs.
        if (_stopping)
            return;
        // Only this thread removes writes, and appending keeps references to
        // the others valid, so the front one runs without the lock.
        const Write& write = _writes.front();
        guard.unlock();
        write();
        guard.lock();
        _writes.pop_front();
    }
}

} // namespace kiv_proxy
