/*
 * Keeps the service figures in namespace-scope atomic arrays indexed by enum value, all written
 * and read with relaxed ordering. An operation duration is counted in the histogram bucket found
 * by binary search over the bounds and added to a running sum. A state's start time is stored in
 * wall-clock seconds, where 0 means the state does not hold. The last terminal byte is a
 * steady-clock stamp, where 0 means no byte yet.
 */
#include "LibMisc/ServiceCounters.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace kiv_proxy {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr size_t kStates = static_cast<size_t>(Since::Last) + 1;

std::array<std::atomic<uint64_t>, kCountedKinds> gCounts{};
std::array<std::atomic<uint64_t>, kOperationBuckets> gOperationCounts{};
std::atomic<uint64_t> gOperationSumMs{0};
// 0: the state does not hold (no state began at the epoch).
std::array<std::atomic<int64_t>, kStates> gSince{};
// Steady-clock nanoseconds; 0: no byte yet.
std::atomic<int64_t> gTerminalByte{0};

int64_t steadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

} // namespace

void count(Counted what, uint64_t amount) { gCounts[static_cast<size_t>(what)].fetch_add(amount, kRelaxed); }

uint64_t countOf(Counted what) { return gCounts[static_cast<size_t>(what)].load(kRelaxed); }

uint64_t OperationDurations::total() const
{
    uint64_t total = 0;
    for (const uint64_t count : counts)
        total += count;
    return total;
}

void observeOperation(std::chrono::milliseconds took)
{
    // Negative durations are counted as 0 ms, so they land in the first bucket.
    const int64_t ms = std::max<int64_t>(took.count(), 0);
    // The first bound not below it; past every bound, the last bucket.
    const auto bound = std::lower_bound(kOperationBoundsMs.begin(), kOperationBoundsMs.end(), ms);
    gOperationCounts[static_cast<size_t>(bound - kOperationBoundsMs.begin())].fetch_add(1, kRelaxed);
    gOperationSumMs.fetch_add(static_cast<uint64_t>(ms), kRelaxed);
}

OperationDurations operationDurations()
{
    OperationDurations durations;
    for (size_t i = 0; i < kOperationBuckets; ++i)
        durations.counts[i] = gOperationCounts[i].load(kRelaxed);
    durations.sumMs = gOperationSumMs.load(kRelaxed);
    return durations;
}

// Marking a state again overwrites its start with the current wall-clock second.
void markSince(Since state) { gSince[static_cast<size_t>(state)].store(time(nullptr), kRelaxed); }

void clearSince(Since state) { gSince[static_cast<size_t>(state)].store(0, kRelaxed); }

std::optional<int64_t> since(Since state)
{
    const int64_t at = gSince[static_cast<size_t>(state)].load(kRelaxed);
    return at != 0 ? std::optional<int64_t>(at) : std::nullopt;
}

void noteTerminalByte() { gTerminalByte.store(steadyNow(), kRelaxed); }

std::optional<std::chrono::milliseconds> sinceTerminalByte()
{
    const int64_t at = gTerminalByte.load(kRelaxed);
    if (at == 0)
        return std::nullopt;
    // The difference of raw ticks goes back through the steady clock's own duration type, so the
    // result does not depend on the tick unit; it is truncated to whole milliseconds.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration(steadyNow() - at));
}

} // namespace kiv_proxy
