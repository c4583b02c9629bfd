#pragma once

// What the service makes of configured values it does not take as written:
// one place for the rules, used by the service and by --check-config.
namespace kiv_proxy {

// A level from 0 (trace) to 6 (off); any other number means info (2).
int logLevelInUse(int configured);

// Bytes per read from a host connection: a size outside 2048-64000 leaves the
// size in use (4096 until the terminal sets another); the line takes at
// most 8192.
int chunkSizeInUse(int configured, int current);

// Seconds a POS connection has to send its first byte: 30 for a value
// outside 1-600.
inline constexpr int kDefaultCashierRequestSeconds = 30;
int cashierRequestTimeoutInUse(int configured);

} // namespace kiv_proxy
