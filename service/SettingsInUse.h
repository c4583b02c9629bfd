#pragma once

// What the service makes of configured values it does not take as written:
// one place for the rules, used by the service and by --check-config.
namespace kiv_proxy {

// A level from 0 (trace) to 6 (off); any other number means info (2).
inline constexpr char kLogLevelRule[] = "a level from 0 (trace) to 6 (off); any other number means info";
int logLevelInUse(int configured);

// Bytes per read from a host connection: a size outside 2048-64000 leaves the
// size in use (4096 until the terminal sets another); the line takes at
// most 8192.
inline constexpr char kChunkSizeRule[] =
    "2048 to 64000 bytes, of which the line takes 8192 at most; outside that range the size in use stays until the "
    "terminal sets one";
int chunkSizeInUse(int configured, int current);

// Seconds a POS connection has to send its first byte: 30 for a value
// outside 1-600.
inline constexpr int kDefaultCashierRequestSeconds = 30;
inline constexpr char kCashierRequestTimeoutRule[] = "1 to 600 seconds; 30 otherwise";
int cashierRequestTimeoutInUse(int configured);

} // namespace kiv_proxy
