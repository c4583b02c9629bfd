#pragma once

// Process-wide figures of the service, read by `kiv_proxy status` and the
// metrics file. Each is counted where its event is logged. Relaxed atomics:
// every figure stands alone, and a snapshot need not be of one instant.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kiv_proxy {

enum class Counted : unsigned {
    // The serial line.
    KeepAliveAnswered,
    LineReopened,
    TerminalUnplugged,
    FrameResent,
    FrameRefused,
    LineWriteError,
    // The cashier channel.
    OperationServed,
    OperationRefusedBusy,
    OperationClosedWithError,
    LateAnswerDropped,
    // Host connections.
    HostConnectionOpened,
    HostConnectionClosed,
    HostConnectFailed,
    BytesToHosts,
    BytesFromHosts,
    // The terminal's other services.
    TunnelConnection,
    TunnelError,
    RelayConnection,
    RelayError,
    NameResolution,
    NameResolutionError,
    FileTransfer,
    FileTransferError,
    Last = FileTransferError
};
constexpr size_t kCountedKinds = static_cast<size_t>(Counted::Last) + 1;

void count(Counted what, uint64_t amount = 1);
uint64_t countOf(Counted what);

// How long the cashier operations took, as a histogram: bucket i holds the
// operations of more than bound i-1 and at most bound i milliseconds; the
// last one those beyond every bound. Bounds suited to card payments, which
// wait seconds to minutes for the customer.
inline constexpr std::array<int64_t, 10> kOperationBoundsMs = {500,   1000,  2000,  5000,   10000,
                                                               20000, 30000, 60000, 120000, 300000};
constexpr size_t kOperationBuckets = kOperationBoundsMs.size() + 1;

struct OperationDurations {
    std::array<uint64_t, kOperationBuckets> counts{};
    uint64_t sumMs = 0;
    uint64_t total() const;
};

// One operation served, from taken up to its end.
void observeOperation(std::chrono::milliseconds took);
// Each bucket read on its own: the total is theirs, the sum may be a
// moment apart from them.
OperationDurations operationDurations();

// States remembered with the wall-clock second they began.
enum class Since : unsigned { LineOpen, OperationInProcess, Last = OperationInProcess };

void markSince(Since state);
void clearSince(Since state);
// Seconds since the epoch; nothing while the state does not hold.
std::optional<int64_t> since(Since state);

// The terminal sent a byte; kept on the steady clock, which no clock
// setting moves.
void noteTerminalByte();
// Nothing before the first byte.
std::optional<std::chrono::milliseconds> sinceTerminalByte();

} // namespace kiv_proxy
