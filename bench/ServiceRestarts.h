#pragma once

// The service stopped or killed and started again at once, as systemd
// restarts it, which signal each stop was, and whether each new process
// served a sale within 2 s of its start. The fault thread restarts; the
// sales thread goes on while a process stops and says what it saw.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>

#include "tests/service/RunningService.h"

namespace kiv_bench {

class ServiceRestarts {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kServeLimit{2};

    // `longestSale`: the longest a sale keeps its connection open; a stop by
    // SIGTERM waits for the sale in process.
    ServiceRestarts(kiv_test::RunningService& service, std::chrono::seconds longestSale);
    ~ServiceRestarts();
    ServiceRestarts(const ServiceRestarts&) = delete;
    ServiceRestarts& operator=(const ServiceRestarts&) = delete;

    // Stops the service with `signal` and starts a new process at once;
    // returns when it was started.
    void restart(int signal);

    // A sale begun at `began` reached the terminal through the service. When
    // it was the first of a process that took too long: how long it took.
    std::optional<std::chrono::milliseconds> served(Clock::time_point began);
    // The signal of the stop that a sale begun at `began`, and seen closed at
    // `closed`, ran into: one signalled before the close that ended after the
    // sale began. Waits for a stop under way to end, so that its process
    // logged all it ever will.
    std::optional<int> stopDuring(Clock::time_point began, Clock::time_point closed);
    // Whether a process stopped since `since`, is stopping, or has been
    // started and served nothing yet: a refused sale waits for it.
    bool downSince(Clock::time_point since);
    // The exit status once the service ended without being stopped.
    std::optional<int> ended();
    pid_t pid();

    struct Summary {
        unsigned restarts = 0;
        unsigned slow = 0; // did not serve within kServeLimit of their start
        std::chrono::milliseconds slowest{0};
        std::chrono::milliseconds slowestStop{0}; // from the signal to the end of the process
        unsigned stopsOverLimit = 0; // killed once their stop outlasted stopLimit()
    };
    // Once the restarts are over; a process that never served counts as slow.
    Summary summary();
    // How long a stop may take before it counts as hung.
    std::chrono::seconds stopLimit() const { return _stopLimit; }

private:
    // The service is started by this object's own thread: it gets SIGKILL
    // when the thread that started it ends.
    void _run();
    void _restartNow(std::unique_lock<std::mutex>& lock, int signal);

    struct Stop {
        int signal = 0;
        Clock::time_point signalledAt = Clock::time_point::min();
        Clock::time_point endedAt = Clock::time_point::min();
    };

    kiv_test::RunningService& _service;
    const std::chrono::seconds _stopLimit;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::optional<int> _asked; // the signal of the restart asked for
    bool _ending = false;
    bool _stopping = false; // the process is being stopped, by this object's thread alone
    // The last one: restarts come 20 s apart and a sale connected to a
    // stopping process ends with it, so no sale runs into two.
    Stop _lastStop;
    Clock::time_point _startedAt = Clock::time_point::min();
    bool _served = true; // the first process served before the faults began
    pid_t _pid;
    Summary _summary;
    std::thread _starter;
};

} // namespace kiv_bench
