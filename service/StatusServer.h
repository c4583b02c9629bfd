#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "service/StatusSnapshot.h"

namespace kiv_proxy {

// Answers `kiv_proxy status` on the control socket and writes the metrics
// file, on one thread of its own. Each client gets one snapshot and is
// closed; nothing it sends is read. The thread blocks in poll on the
// listener and a wake-up eventfd; its time-out is the next metrics write,
// none without a metrics file, so an idle service does not wake for it.
class StatusServer {
public:
    static constexpr std::chrono::seconds kMetricsInterval{15};
    // A client that takes no bytes for this long is given up.
    static constexpr std::chrono::milliseconds kSendStallTimeout{1000};

    using Snapshot = std::function<StatusSnapshot()>;

    // `metricsPath` empty: no metrics file. `snapshot` is called on the thread.
    StatusServer(std::string socketPath, std::string metricsPath, Snapshot snapshot);
    // Ends the thread and removes the socket.
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Listens on the socket, creating its directory (0700) and replacing a
    // socket nobody answers on, and starts the thread. What cannot be set
    // up is logged and left out; the rest of the service runs on.
    void start();

private:
    bool _listen();
    void _run();
    int _pollTimeoutMs() const;
    void _answerOne();
    void _writeMetrics();

    const std::string _socketPath;
    const std::string _metricsPath;
    const Snapshot _snapshot;
    int _listener = -1;
    int _wake = -1;
    // The listener is left out of poll until then after a failed accept.
    std::optional<std::chrono::steady_clock::time_point> _acceptPausedUntil;
    int _acceptFailure = 0; // the failure last logged
    std::chrono::steady_clock::time_point _nextWrite;
    std::optional<bool> _metricsWritten; // the last write's outcome, logged when it changes
    std::thread _thread;
};

} // namespace kiv_proxy
