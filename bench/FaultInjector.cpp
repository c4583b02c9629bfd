/*
 * Runs random line faults against the terminal simulator on a worker thread that start() launches
 * and stop() joins. The loop in _run sleeps a random 0.5 to 3 s through _wait, then does the
 * unplug if one is due, else the service restart if one is due, else one random fault from
 * _injectOne, and counts each in _injected by name. _wait is also the stop check, so every pause
 * ends early once stop() sets _stopping. A fault call that throws is counted as skipped and does
 * not end the thread.
 */
#include "bench/FaultInjector.h"

#include <csignal>
#include <exception>

namespace kiv_bench {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// With restarts at 10, 30, 50 s and unplugs at 20, 40, 60 s, the two alternate 10 s apart; each
// runs at the first check after it falls due.
constexpr auto kUnplugPeriod = std::chrono::seconds(20);
// Half-way between two unplugs.
constexpr auto kFirstRestart = std::chrono::seconds(10);
constexpr auto kRestartPeriod = std::chrono::seconds(20);
// The restarted service is judged by its first sales (2 s at most), which no
// other fault slows down.
constexpr auto kQuietAfterRestart = std::chrono::seconds(3);

} // namespace

FaultInjector::FaultInjector(terminal_sim::TerminalSimulator& terminal, uint32_t seed,
                             std::function<void(int)> restartService)
    : _terminal(terminal), _restart(std::move(restartService)), _random(seed)
{
}

FaultInjector::~FaultInjector()
{
    stop();
}

void FaultInjector::start()
{
    _thread = std::thread(&FaultInjector::_run, this);
}

void FaultInjector::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _stopSignal.notify_all();
    // Without a running thread (never started, or already joined by an earlier stop()) the
    // terminal is left as it is.
    if (!_thread.joinable())
        return;
    _thread.join();
    // The worker may have returned in the middle of a fault, such as with a line delay still set.
    _terminal.plugIn();
    _terminal.clearFaults();
}

void FaultInjector::_run()
{
    auto nextUnplug = Clock::now() + kUnplugPeriod;
    auto nextRestart = Clock::now() + kFirstRestart;
    while (_wait(_between(500, 3000))) {
        try {
            if (Clock::now() >= nextUnplug) {
                nextUnplug += kUnplugPeriod;
                _unplug("unplugs (1 to 3 s)", 1000, 3000);
            } else if (Clock::now() >= nextRestart) {
                nextRestart += kRestartPeriod;
                _restartService();
            } else {
                _injectOne();
            }
        } catch (const std::exception&) {
            ++_injected["simulator busy, fault skipped"];
        }
    }
}

void FaultInjector::_injectOne()
{
    switch (std::uniform_int_distribution<int>(0, 4)(_random)) {
    case 0:
        _terminal.refuseNextFrames(std::uniform_int_distribution<unsigned>(1, 3)(_random));
        ++_injected["frames refused"];
        break;
    case 1:
        _terminal.withholdAcknowledgements(std::uniform_int_distribution<unsigned>(1, 2)(_random));
        ++_injected["acknowledgements withheld"];
        break;
    case 2:
        _terminal.corruptNextCheck();
        ++_injected["checks corrupted"];
        break;
    case 3:
        _unplug("quick re-plugs (0 to 300 ms)", 0, 300);
        break;
    default:
        _terminal.setAnswerDelay(_between(50, 800));
        ++_injected["line delays"];
        if (_wait(_between(500, 2000)))
            _terminal.setAnswerDelay(milliseconds(0));
        break;
    }
}

void FaultInjector::_unplug(const char* fault, int fromMs, int toMs)
{
    _terminal.unplug();
    ++_injected[fault];
    _wait(_between(fromMs, toMs));
    _terminal.plugIn();
}

void FaultInjector::_restartService()
{
    // A check corruption not yet sent too: it would hit the restarted
    // service's first answer.
    _terminal.clearFaults();
    // Post-increment: restarts 0, 2, 4 send SIGTERM and restarts 1, 3, 5 send SIGKILL.
    const bool kill = _restarts++ % 2 == 1;
    _restart(kill ? SIGKILL : SIGTERM);
    ++_injected[kill ? "service killed (SIGKILL), started again" : "service stopped (SIGTERM), started again"];
    _wait(kQuietAfterRestart);
}

bool FaultInjector::_wait(milliseconds period)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // The predicate is true once stopping, so a stop that came before or during the wait makes
    // this return false at once.
    return !_stopSignal.wait_for(lock, period, [this] { return _stopping; });
}

milliseconds FaultInjector::_between(int fromMs, int toMs)
{
    return milliseconds(std::uniform_int_distribution<int>(fromMs, toMs)(_random));
}

} // namespace kiv_bench
