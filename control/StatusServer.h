#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "LibMisc/AcceptLoop.h"
#include "control/StatusSnapshot.h"

namespace kiv_proxy {

// Serves the control socket (an AcceptLoop, each connection on a thread of
// its own) and writes the metrics file (a thread of its own, only with a
// metrics file, asleep on a condition variable between writes). Each client
// sends one command line: `status` gets one snapshot, `capture` the line's
// units as they cross it; then the client is closed.
class StatusServer {
public:
    static constexpr std::chrono::seconds kMetricsInterval{15};
    // A client that takes no bytes for this long is given up.
    static constexpr std::chrono::milliseconds kSendStallTimeout{1000};
    // A capture's client may pause longer: it writes a file or feeds a viewer.
    static constexpr std::chrono::milliseconds kCaptureStallTimeout{5000};
    // Captures, and two more for status requests and slow command lines.
    static constexpr size_t kServedAtOnce = 6;

    using Snapshot = std::function<StatusSnapshot()>;

    // `metricsPath` empty: no metrics file. `snapshot` is called on the thread.
    StatusServer(std::string socketPath, std::string metricsPath, Snapshot snapshot);
    // Ends the threads and removes the socket; a capture running is cut
    // off, without waiting for its client.
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Listens on the socket, creating its directory (0700) and replacing a
    // socket nobody answers on, and starts the threads. What cannot be set
    // up is logged and left out; the rest of the service runs on.
    void start();

private:
    bool _listen();
    void _serve(int client) const;
    void _answer(int client) const;
    void _capture(int client, uint64_t seconds, uint64_t maxBytes) const;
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
