#pragma once

// The service stopped or killed and started again at once, as systemd
// restarts it, and whether each new process served a sale within 2 s of its
// start. The fault thread restarts; the sales thread says what it saw.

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

    explicit ServiceRestarts(kiv_test::RunningService& service);
    ~ServiceRestarts();
    ServiceRestarts(const ServiceRestarts&) = delete;
    ServiceRestarts& operator=(const ServiceRestarts&) = delete;

    // Stops the service with `signal` and starts a new process at once;
    // returns when it was started.
    void restart(int signal);

    // A sale begun at `began` reached the terminal through the service. When
    // it was the first of a process that took too long: how long it took.
    std::optional<std::chrono::milliseconds> served(Clock::time_point began);
    // Whether a stop of the service ended after `since`: a sale open then,
    // or begun while the process stopped, was cut.
    bool stoppedSince(Clock::time_point since);
    // Also while its new process has served nothing yet: a refused sale waits
    // for it.
    bool downSince(Clock::time_point since);
    // The exit status once the service ended without being stopped.
    std::optional<int> ended();
    pid_t pid();

    struct Summary {
        unsigned restarts = 0;
        unsigned slow = 0; // did not serve within kServeLimit of their start
        std::chrono::milliseconds slowest{0};
    };
    // Once the restarts are over; a process that never served counts as slow.
    Summary summary();

private:
    // The service is started by this object's own thread: it gets SIGKILL
    // when the thread that started it ends.
    void _run();
    void _restartNow(int signal);

    kiv_test::RunningService& _service;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::optional<int> _asked; // the signal of the restart asked for
    bool _ending = false;
    Clock::time_point _stoppedAt = Clock::time_point::min();
    Clock::time_point _startedAt = Clock::time_point::min();
    bool _served = true; // the first process served before the faults began
    Summary _summary;
    std::thread _starter;
};

} // namespace kiv_bench
