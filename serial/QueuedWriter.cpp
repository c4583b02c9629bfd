#include "serial/QueuedWriter.h"

#include <system_error>
#include <utility>

namespace SerialLink {

QueuedWriter::QueuedWriter(Write write, size_t capacity) : _write(std::move(write)), _capacity(capacity)
{
    // Started now, while threads are to be had: acknowledgements must not
    // depend on a thread created in a moment of shortage.
    std::lock_guard<std::mutex> guard(_lock);
    _startLocked();
}

bool QueuedWriter::_startLocked()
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

QueuedWriter::~QueuedWriter()
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
    }
    _changed.notify_one();
    if (_thread.joinable())
        _thread.join();
}

bool QueuedWriter::post(std::vector<uint8_t> block)
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_blocks.size() >= _capacity || !_startLocked())
            return false;
        _blocks.push_back(std::move(block));
    }
    _changed.notify_one();
    return true;
}

void QueuedWriter::_run()
{
    std::unique_lock<std::mutex> guard(_lock);
    for (;;) {
        _changed.wait(guard, [this] { return _stopping || !_blocks.empty(); });
        if (_stopping)
            return;
        // Only this thread removes blocks, and appending keeps references to
        // the others valid, so the front block is read without the lock.
        const std::vector<uint8_t>& block = _blocks.front();
        guard.unlock();
        _write(block);
        guard.lock();
        _blocks.pop_front();
    }
}

} // namespace SerialLink
