#include "bench/ServiceRestarts.h"

#include <algorithm>

namespace kiv_bench {

using Lock = std::lock_guard<std::mutex>;

namespace {

// Beyond a stop that waits for the end of the service.
constexpr auto kRestartBound = std::chrono::seconds(30);

} // namespace

ServiceRestarts::ServiceRestarts(kiv_test::RunningService& service)
    : _service(service), _starter(&ServiceRestarts::_run, this)
{
}

ServiceRestarts::~ServiceRestarts()
{
    {
        Lock lock(_mutex);
        _ending = true;
    }
    _changed.notify_all();
    _starter.join();
}

void ServiceRestarts::restart(int signal)
{
    std::unique_lock<std::mutex> lock(_mutex);
    _asked = signal;
    _changed.notify_all();
    _changed.wait_for(lock, kRestartBound, [this] { return !_asked; });
}

void ServiceRestarts::_run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _changed.wait(lock, [this] { return _asked || _ending; });
        if (_ending)
            return;
        _restartNow(*_asked);
        _asked.reset();
        _changed.notify_all();
    }
}

// Under the lock, so that the sales thread sees the old process or the new one.
void ServiceRestarts::_restartNow(int signal)
{
    if (_service.waitExit(std::chrono::milliseconds(0)))
        return; // ended by itself: ended() tells the sales thread
    if (!_served)
        ++_summary.slow; // the one before never served
    // Unless it ended, the new process finds the lock taken and ends too.
    _service.stop(signal);
    // Not before: a sale that connects while the process stops is cut too.
    _stoppedAt = Clock::now();
    _startedAt = _stoppedAt;
    _served = false;
    ++_summary.restarts;
    _service.relaunch();
}

std::optional<std::chrono::milliseconds> ServiceRestarts::served(Clock::time_point began)
{
    Lock lock(_mutex);
    if (_served || began < _startedAt)
        return std::nullopt;
    _served = true;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _startedAt);
    _summary.slowest = std::max(_summary.slowest, took);
    if (took <= kServeLimit)
        return std::nullopt;
    ++_summary.slow;
    return took;
}

bool ServiceRestarts::stoppedSince(Clock::time_point since)
{
    Lock lock(_mutex);
    return _stoppedAt >= since;
}

bool ServiceRestarts::downSince(Clock::time_point since)
{
    Lock lock(_mutex);
    return _stoppedAt >= since || !_served;
}

std::optional<int> ServiceRestarts::ended()
{
    Lock lock(_mutex);
    return _service.waitExit(std::chrono::milliseconds(0));
}

pid_t ServiceRestarts::pid()
{
    Lock lock(_mutex);
    return _service.pid();
}

ServiceRestarts::Summary ServiceRestarts::summary()
{
    Lock lock(_mutex);
    Summary summary = _summary;
    if (!_served)
        ++summary.slow;
    return summary;
}

} // namespace kiv_bench
