/*
 * Measures how one connection's data arrives at a simulated terminal. handler() returns a callback
 * holding a copy of the _state pointer, so the callback and the meter share the same counters
 * under its mutex, which the other methods read from their own threads.
 */
#include "bench/DownloadMeter.h"

#include <algorithm>

namespace kiv_bench {

DownloadMeter::DownloadMeter(uint64_t connectionId) : _id(connectionId) {}

terminal_sim::TerminalSimulator::MessageHandler DownloadMeter::handler()
{
    return [id = _id, state = _state](const terminal_sim::TunnelMessage& message) {
        // Messages of other connections and those carrying no data return false and are not
        // counted.
        if (message.connectionId != id)
            return false;
        const auto data = message.connectionData();
        if (!data)
            return false;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->bytes += data->size();
            state->largest = std::max(state->largest, data->size());
            state->last = Clock::now();
            // Totals keep counting after kArrivalsKept arrivals, but the timing list stops
            // growing, so steadyPace sees only the earliest ones.
            if (state->arrivals.size() < kArrivalsKept)
                state->arrivals.emplace_back(state->last, data->size());
        }
        // Notified after the lock is released, so a woken waitFor can take it at once.
        state->arrived.notify_all();
        return true;
    };
}

std::optional<DownloadMeter::Clock::time_point> DownloadMeter::waitFor(size_t total, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(_state->mutex);
    if (!_state->arrived.wait_for(lock, limit, [&] { return _state->bytes >= total; }))
        return std::nullopt;
    // The time of the arrival that reached total, or of a later one if more data came before the
    // waiter woke.
    return _state->last;
}

size_t DownloadMeter::bytes() const
{
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->bytes;
}

size_t DownloadMeter::largestChunk() const
{
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->largest;
}

} // namespace kiv_bench

namespace kiv_bench {

namespace {

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    // Picks the upper middle for an even count: {4, 1, 3, 2} gives 3. The vector is taken by value
    // because nth_element reorders it.
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double milliseconds(DownloadMeter::Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

} // namespace

std::optional<DownloadMeter::Pace> DownloadMeter::steadyPace(std::chrono::milliseconds pauseFloor) const
{
    std::lock_guard<std::mutex> lock(_state->mutex);
    const auto& arrivals = _state->arrivals;
    std::vector<size_t> afterPause; // arrivals that end a pause
    std::vector<double> burstGaps;
    std::vector<double> pauses;
    for (size_t i = 1; i < arrivals.size(); ++i) {
        const auto gap = arrivals[i].first - arrivals[i - 1].first;
        if (gap >= pauseFloor) {
            afterPause.push_back(i);
            pauses.push_back(milliseconds(gap));
        } else {
            burstGaps.push_back(milliseconds(gap));
        }
    }
    // Two pause ends are needed. Example with pauseFloor 10 ms: arrivals at 0, 1, 50, 51 and 100
    // ms end pauses at indexes 2 and 4. The bytes of arrivals 2 and 3 over the 50 ms between those
    // ends give the rate in bytes per second, with a median burst gap of 1 ms and a median pause
    // of 49 ms.
    if (afterPause.size() < 2)
        return std::nullopt;
    const size_t from = afterPause.front();
    const size_t to = afterPause.back();
    size_t bytes = 0;
    for (size_t i = from; i < to; ++i)
        bytes += arrivals[i].second;
    const double seconds = milliseconds(arrivals[to].first - arrivals[from].first) / 1e3;
    return Pace{static_cast<double>(bytes) / seconds, median(burstGaps), median(pauses)};
}

} // namespace kiv_bench
