#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "LibMisc/AcceptLoop.h"
#include "control/StatusSnapshot.h"

namespace kiv_proxy {

// Answers `kiv_proxy status` on the control socket (an AcceptLoop) and writes
// the metrics file (a thread of its own, only with a metrics file, asleep on a
// condition variable between writes). Each client gets one snapshot and is
// closed; nothing it sends is read.
class StatusServer {
public:
    static constexpr std::chrono::seconds kMetricsInterval{15};
    // A client that takes no bytes for this long is given up.
    static constexpr std::chrono::milliseconds kSendStallTimeout{1000};

    using Snapshot = std::function<StatusSnapshot()>;

    // `metricsPath` empty: no metrics file. `snapshot` is called on the thread.
    StatusServer(std::string socketPath, std::string metricsPath, Snapshot snapshot);
    // Ends both threads and removes the socket.
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Listens on the socket, creating its directory (0700) and replacing a
    // socket nobody answers on, and starts the threads. What cannot be set
    // up is logged and left out; the rest of the service runs on.
    void start();

private:
    bool _listen();
    void _answer(int client) const;
    void _writeMetricsUntilStopped();
    void _writeMetrics();

    const std::string _socketPath;
    const std::string _metricsPath;
    const Snapshot _snapshot;
    AcceptLoop _control;
    bool _listening = false;
    std::mutex _lock;
    std::condition_variable _stop;
    bool _stopping = false;
    std::optional<bool> _metricsWritten; // the last write's outcome, logged when it changes
    std::thread _metrics;
};

} // namespace kiv_proxy
