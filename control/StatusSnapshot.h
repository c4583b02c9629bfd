#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "LibMisc/ServiceCounters.h"

namespace kiv_proxy {

// One reading of the service's state and figures: what `kiv_proxy status`
// shows and the metrics file holds.
struct StatusSnapshot {
    std::string version;
    int64_t uptimeSeconds = 0;
    std::string configDir;
    std::string logsDir;
    // Empty when the service was given none.
    std::string stateDir;

    bool terminalConnected = false;
    // The open device; empty when not connected.
    std::string device;
    // The device the configuration names; empty when the service probes.
    std::string configuredDevice;
    // "confirmed frames" or "packets"; empty when not connected.
    std::string protocol;
    // Wall-clock seconds since the epoch.
    std::optional<int64_t> lineOpenSince;
    std::optional<int64_t> secondsSinceTerminalByte;
    // Wall-clock seconds since the epoch; nothing while no operation runs.
    std::optional<int64_t> operationSince;

    std::array<uint64_t, kCountedKinds> counts{};
    OperationDurations operationDurations;

    uint64_t operator[](Counted what) const { return counts[static_cast<size_t>(what)]; }
    uint64_t& operator[](Counted what) { return counts[static_cast<size_t>(what)]; }
    uint64_t hostConnectionsOpen() const;
};

// What the service knows of itself from its start on.
struct ServiceIdentity {
    std::string configDir;
    std::string logsDir;
    std::string stateDir;
    std::string configuredDevice;
    std::chrono::steady_clock::time_point startedAt;
};

// Takes no lock that a write to the terminal holds.
StatusSnapshot takeStatusSnapshot(const ServiceIdentity& identity);

// Where a counted figure goes: the member `key` of the JSON object
// `section`, and the Prometheus counter `metric` with `label` (or none).
struct CountedFigure {
    Counted what;
    const char* section;
    const char* key;
    const char* metric;
    const char* label;
    const char* help;
};

// Every counted figure, in the order of Counted.
inline constexpr std::array<CountedFigure, kCountedKinds> kCountedFigures = {{
    {Counted::KeepAliveAnswered, "line", "keep_alives_answered", "kiv_proxy_line_keep_alives_answered_total", "",
     "Keep-alives of the terminal answered."},
    {Counted::LineReopened, "line", "reopens", "kiv_proxy_line_reopens_total", "",
     "Times the serial device was reopened after a failed write."},
    {Counted::TerminalUnplugged, "line", "unplugs", "kiv_proxy_line_unplugs_total", "",
     "Times the terminal's device went away while open."},
    {Counted::FrameResent, "line", "frames_resent", "kiv_proxy_line_frames_resent_total", "",
     "Frames or packets sent to the terminal again."},
    {Counted::FrameRefused, "line", "frames_refused", "kiv_proxy_line_frames_refused_total", "",
     "Frames the terminal refused."},
    {Counted::LineWriteError, "line", "write_errors", "kiv_proxy_line_write_errors_total", "",
     "Messages to the terminal that failed."},
    {Counted::OperationServed, "cashier", "operations_served", "kiv_proxy_cashier_operations_total", "",
     "POS operations served."},
    {Counted::OperationRefusedBusy, "cashier", "refused_busy", "kiv_proxy_cashier_refused_busy_total", "",
     "POS connections refused while another operation was in process."},
    {Counted::OperationClosedWithError, "cashier", "closed_with_error", "kiv_proxy_cashier_errors_total", "",
     "POS connections closed with an error."},
    {Counted::LateAnswerDropped, "cashier", "late_answers_dropped", "kiv_proxy_cashier_late_answers_dropped_total", "",
     "Terminal answers for finished operations dropped."},
    {Counted::HostConnectionOpened, "host_connections", "opened", "kiv_proxy_host_connections_opened_total", "",
     "Connections to processing hosts the terminal opened."},
    {Counted::HostConnectionClosed, "host_connections", "closed", "kiv_proxy_host_connections_closed_total", "",
     "Connections to processing hosts that ended."},
    {Counted::HostConnectFailed, "host_connections", "connect_errors", "kiv_proxy_host_connect_errors_total", "",
     "Connections to processing hosts that could not be made."},
    {Counted::BytesToHosts, "host_connections", "bytes_to_hosts", "kiv_proxy_host_bytes_total",
     "direction=\"to_host\"", "Bytes carried between the terminal and its hosts."},
    {Counted::BytesFromHosts, "host_connections", "bytes_from_hosts", "kiv_proxy_host_bytes_total",
     "direction=\"from_host\"", "Bytes carried between the terminal and its hosts."},
    {Counted::TunnelConnection, "local_tunnel", "connections", "kiv_proxy_connections_total",
     "service=\"local_tunnel\"", "Connections taken by the terminal's other services."},
    {Counted::TunnelError, "local_tunnel", "errors", "kiv_proxy_errors_total", "service=\"local_tunnel\"",
     "Connections of the terminal's other services that failed or were refused."},
    {Counted::RelayConnection, "relay", "connections", "kiv_proxy_connections_total", "service=\"relay\"",
     "Connections taken by the terminal's other services."},
    {Counted::RelayError, "relay", "errors", "kiv_proxy_errors_total", "service=\"relay\"",
     "Connections of the terminal's other services that failed or were refused."},
    {Counted::NameResolution, "name_resolution", "connections", "kiv_proxy_connections_total",
     "service=\"name_resolution\"", "Connections taken by the terminal's other services."},
    {Counted::NameResolutionError, "name_resolution", "errors", "kiv_proxy_errors_total",
     "service=\"name_resolution\"", "Connections of the terminal's other services that failed or were refused."},
    {Counted::FileTransfer, "file_transfer", "connections", "kiv_proxy_connections_total", "service=\"file_transfer\"",
     "Connections taken by the terminal's other services."},
    {Counted::FileTransferError, "file_transfer", "errors", "kiv_proxy_errors_total", "service=\"file_transfer\"",
     "Connections of the terminal's other services that failed or were refused."},
}};

} // namespace kiv_proxy
