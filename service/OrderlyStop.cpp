/*
 * Carries out an orderly stop: it tells systemd, refuses new operations, waits up to a limit for
 * the running operation to end, then closes the serial line and joins its reader. While it waits,
 * it keeps feeding the supervisor watchdog and stays responsive to a second stop signal.
 */
#include "service/OrderlyStop.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>

#include "logging/Logger.h"
#include "service/CashierChannel.h"
#include "service/Dispatcher.h"
#include "service/PortDiscovery.h"
#include "service/StopSignals.h"
#include "service/SystemdNotify.h"
#include "service/Watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;

using logger::log;

// Milliseconds to `deadline`, no longer than the watchdog allows.
int waitMs(Clock::time_point deadline)
{
    // The value is rounded up so a wait never ends just short of the deadline, then clamped to
    // 0..INT_MAX because poll takes an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int untilDeadline = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    const int watchdog = kiv_proxy::watchdog::supervisorWaitMs();
    // A negative watchdog value leaves the deadline alone to decide the wait.
    return watchdog < 0 ? untilDeadline : std::min(untilDeadline, watchdog);
}

// Waits until no operation is in process, `limit` at most; false when the
// wait was cut short by the time-out or a second stop signal.
bool awaitOperationEnd(std::chrono::seconds limit)
{
    if (!operationInProcess())
        return true;
    log()->info("[Proxy service] Waiting up to {} s for the operation in process", limit.count());
    const auto deadline = Clock::now() + limit;
    while (operationInProcess()) {
        if (Clock::now() >= deadline) {
            log()->warn("[Proxy service] The operation in process did not end within {} s", limit.count());
            return false;
        }
        // Wakes on a stop signal or on the operation-ended event, whichever comes first.
        pollfd ready[] = {{kiv_proxy::stopSignals::descriptor(), POLLIN, 0}, {operationEndedFd(), POLLIN, 0}};
        if (poll(ready, std::size(ready), waitMs(deadline)) > 0) {
            // A ready descriptor that yields no signal does not end the wait.
            if (ready[0].revents != 0 && kiv_proxy::stopSignals::take() != 0) {
                log()->warn("[Proxy service] Second stop signal, stopping at once");
                return false;
            }
            eventfd_t ended = 0;
            (void)eventfd_read(operationEndedFd(), &ended);
        }
        // Runs after each wake or time-out, so the watchdog is fed at least as often as `waitMs`
        // allows.
        kiv_proxy::watchdog::supervisorAwake();
    }
    return true;
}

} // namespace

void stopInOrder(int signal, std::chrono::seconds limit)
{
    log()->info("[Proxy service] Stopping on {}", strsignal(signal));
    kiv_proxy::systemd::notifyStopping();
    // Refused first, so no new operation can start while the wait below runs.
    refuseNewOperations();
    if (awaitOperationEnd(limit))
        log()->info("[Proxy service] No operation in process");
    // The line is closed before the join, because the reader serves the line until it is closed.
    closeTerminalLine();
    joinDispatcher();
    log()->info("[Proxy service] Serial port closed, service stopped");
}
