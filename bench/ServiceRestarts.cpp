#include "bench/ServiceRestarts.h"

#include <algorithm>
#include <csignal>

namespace kiv_bench {

using Lock = std::lock_guard<std::mutex>;

namespace {

// What a stop takes once the sale in process ended: closing the line and
// waiting for its reader.
constexpr auto kAfterLastSale = std::chrono::seconds(10);
// A process that outlived its stop is killed; it ends within this.
constexpr auto kKillLimit = std::chrono::seconds(10);

} // namespace

ServiceRestarts::ServiceRestarts(kiv_test::RunningService& service, std::chrono::seconds longestSale)
    : _service(service), _stopLimit(longestSale + kAfterLastSale), _pid(service.pid()),
      _starter(&ServiceRestarts::_run, this)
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
    _changed.wait_for(lock, _stopLimit + kKillLimit, [this] { return !_asked; });
}

void ServiceRestarts::_run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _changed.wait(lock, [this] { return _asked || _ending; });
        if (_ending)
            return;
        _restartNow(lock, *_asked);
        _asked.reset();
        _changed.notify_all();
    }
}

// Under the lock but for the stop itself: the sales go on meanwhile, as a
// point of sale does, and may meet the stopping process. Only this thread
// touches the process until it ended.
void ServiceRestarts::_restartNow(std::unique_lock<std::mutex>& lock, int signal)
{
    if (_service.waitExit(std::chrono::milliseconds(0)))
        return; // ended by itself: ended() tells the sales thread
    if (!_served)
        ++_summary.slow; // the one before never served
    _lastStop = {signal, Clock::now(), Clock::time_point::max()};
    _stopping = true;
    lock.unlock();
    const bool stopped = _service.stop(signal, _stopLimit);
    // Unless it ended, the new process finds the lock taken and ends too.
    if (!stopped)
        _service.stop(SIGKILL, kKillLimit);
    lock.lock();
    _stopping = false;
    if (!stopped)
        ++_summary.stopsOverLimit;
    _lastStop.endedAt = Clock::now();
    _summary.slowestStop = std::max(
        _summary.slowestStop,
        std::chrono::duration_cast<std::chrono::milliseconds>(_lastStop.endedAt - _lastStop.signalledAt));
    _startedAt = _lastStop.endedAt;
    _served = false;
    ++_summary.restarts;
    _service.relaunch();
    _pid = _service.pid();
}

std::optional<std::chrono::milliseconds> ServiceRestarts::served(Clock::time_point began)
{
    Lock lock(_mutex);
    if (_stopping || _served || began < _startedAt)
        return std::nullopt; // served by a process started before
    _served = true;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _startedAt);
    _summary.slowest = std::max(_summary.slowest, took);
    if (took <= kServeLimit)
        return std::nullopt;
    ++_summary.slow;
    return took;
}

std::optional<int> ServiceRestarts::stopDuring(Clock::time_point began, Clock::time_point closed)
{
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait_for(lock, _stopLimit + kKillLimit, [this] { return !_stopping; });
    if (_lastStop.signalledAt <= closed && _lastStop.endedAt >= began)
        return _lastStop.signal;
    return std::nullopt;
}

bool ServiceRestarts::downSince(Clock::time_point since)
{
    Lock lock(_mutex);
    return _stopping || _lastStop.endedAt >= since || !_served;
}

std::optional<int> ServiceRestarts::ended()
{
    Lock lock(_mutex);
    if (_stopping)
        return std::nullopt;
    return _service.waitExit(std::chrono::milliseconds(0));
}

pid_t ServiceRestarts::pid()
{
    Lock lock(_mutex);
    return _pid;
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
