/*
 * Builds a StatusSnapshot from the live service state and the service identity. A compile-time
 * check ensures the first kCountedKinds rows of kCountedFigures list Counted in order, with row i
 * for value i.
 */
#include "control/StatusSnapshot.h"

#include "config/Version.h"
#include "service/LineState.h"

namespace kiv_proxy {

namespace {

// Row i must name Counted value i for every i below kCountedKinds.
constexpr bool inCountedOrder()
{
    for (size_t i = 0; i < kCountedKinds; ++i)
        if (static_cast<size_t>(kCountedFigures[i].what) != i)
            return false;
    return true;
}
static_assert(inCountedOrder(), "one row per Counted, in its order");

} // namespace

uint64_t StatusSnapshot::hostConnectionsOpen() const
{
    const uint64_t opened = (*this)[Counted::HostConnectionOpened];
    const uint64_t closed = (*this)[Counted::HostConnectionClosed];
    // Read one after the other: the closed may count one opened in between.
    return opened > closed ? opened - closed : 0;
}

StatusSnapshot takeStatusSnapshot(const ServiceIdentity& identity)
{
    StatusSnapshot snapshot;
    snapshot.version = kProgramVersion;
    snapshot.uptimeSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - identity.startedAt).count();
    snapshot.configDir = identity.configDir;
    snapshot.logsDir = identity.logsDir;
    snapshot.stateDir = identity.stateDir;
    snapshot.configuredDevice = identity.configuredDevice;

    const LineState line = currentLineState();
    snapshot.terminalConnected = line.connected;
    // Device, protocol and open time are filled in only while connected; otherwise they stay empty
    // or absent.
    if (line.connected) {
        snapshot.device = line.device;
        snapshot.protocol = protocolName(line.protocol);
    }
    if (line.connected)
        snapshot.lineOpenSince = since(Since::LineOpen);
    if (const auto quiet = sinceTerminalByte())
        snapshot.secondsSinceTerminalByte = std::chrono::duration_cast<std::chrono::seconds>(*quiet).count();
    snapshot.operationSince = since(Since::OperationInProcess);
    // Each counter is read separately, so the set of counters is not one atomic moment.
    for (const CountedFigure& figure : kCountedFigures)
        snapshot[figure.what] = countOf(figure.what);
    snapshot.operationDurations = operationDurations();
    return snapshot;
}

} // namespace kiv_proxy
