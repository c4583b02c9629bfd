/*
 * Derives the supervisor's poll time-out, its watchdog pings and the dispatcher's read time-out
 * from the interval systemd asks for, which is read once. nextTurn holds when the next ping is
 * due. supervisorWaitMs counts down to it, and supervisorAwake, once it has passed, sets the next
 * one half an interval ahead and pings unless dispatcherStuck reports the dispatcher stuck.
 */
#include "service/Watchdog.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "service/Dispatcher.h"
#include "service/SystemdNotify.h"

namespace kiv_proxy::watchdog {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kLongestQuietRead{2000};

// Zero while the watchdog is off.
std::chrono::microseconds interval()
{
    // Read on the first call only, so any later change is not seen.
    static const std::chrono::microseconds value = systemd::watchdogInterval();
    return value;
}

bool off() { return interval().count() == 0; }

Clock::time_point nextTurn; // the supervisor's alone

} // namespace

int supervisorWaitMs()
{
    if (off())
        return -1;
    // nextTurn starts at the clock's epoch, so the first wait is 0 and the first supervisorAwake
    // pings at once.
    const auto left = std::chrono::ceil<milliseconds>(nextTurn - Clock::now()).count();
    // The clamp keeps a long interval from overflowing int and turns a turn already past into 0.
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void supervisorAwake()
{
    if (off())
        return;
    const auto now = Clock::now();
    if (now < nextTurn)
        return;
    nextTurn = now + interval() / 2;
    if (!dispatcherStuck(interval()))
        systemd::notifyWatchdog();
}

unsigned dispatcherQuietReadMs()
{
    if (off())
        return 0;
    // Several turns per interval, so a quiet line never looks like a stuck reader.
    const milliseconds quiet = std::min(kLongestQuietRead, std::chrono::duration_cast<milliseconds>(interval() / 4));
    // An interval under 4 ms would give 0, which means no limit, so at least 1 is returned.
    return static_cast<unsigned>(std::max<milliseconds::rep>(quiet.count(), 1));
}

} // namespace kiv_proxy::watchdog
