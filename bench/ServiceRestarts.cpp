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
    : _service(service), _stopLimit(longestSale + kAfterLastSale), _starter(&ServiceRestarts::_run, this)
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
    _lastStop = {signal, Clock::now(), Clock::time_point::max()};
    // Unless it ended, the new process finds the lock taken and ends too.
    if (!_service.stop(signal, _stopLimit)) {
        ++_summary.stopsOverLimit;
        _service.stop(SIGKILL, kKillLimit);
    }
    // Not before: a sale that connects while the process stops runs into it too.
    _lastStop.endedAt = Clock::now();
    _summary.slowestStop = std::max(
        _summary.slowestStop,
        std::chrono::duration_cast<std::chrono::milliseconds>(_lastStop.endedAt - _lastStop.signalledAt));
    _startedAt = _lastStop.endedAt;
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

std::optional<int> ServiceRestarts::stopDuring(Clock::time_point began, Clock::time_point closed)
{
    Lock lock(_mutex);
    if (_lastStop.signalledAt <= closed && _lastStop.endedAt >= began)
        return _lastStop.signal;
    return std::nullopt;
}

bool ServiceRestarts::downSince(Clock::time_point since)
{
    Lock lock(_mutex);
    return _lastStop.endedAt >= since || !_served;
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
