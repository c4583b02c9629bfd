#pragma once

#include <string>
#include <vector>

class ProxyConfig;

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

// Seconds a POS connection may pause within a request it has begun: 5 for
// a value outside 1-60.
inline constexpr int kDefaultCashierChunkSeconds = 5;
inline constexpr char kCashierChunkTimeoutRule[] = "1 to 60 seconds; 5 otherwise";
int cashierChunkTimeoutInUse(int configured);

// Milliseconds a write waits for the terminal's confirmation: 3000 for a
// value outside 100-9999 (0 would wait for ever, a long one makes an unplug
// look like a hang).
inline constexpr int kDefaultConfirmationMilliseconds = 3000;
inline constexpr char kConfirmationTimeoutRule[] = "100 to 9999 milliseconds; 3000 otherwise";
int confirmationTimeoutInUse(int configured);

// Seconds a stop waits for the sale in process, 0 not at all: 90 for a value
// outside 0-600.
inline constexpr int kDefaultStopSeconds = 90;
inline constexpr char kStopTimeoutRule[] = "0 (stop at once) to 600 seconds; 90 otherwise";
int stopTimeoutInUse(int configured);

// A configured value the service does not use as written.
struct ReplacedSetting {
    const char* key;
    int configured;
    int inUse;
    bool error; // outside what the service takes; otherwise only capped
    const char* rule;
};

// The values of `config` the service replaces, in the order of the keys.
std::vector<ReplacedSetting> replacedSettings(const ProxyConfig& config);
// "Key: configured is not used as written; the service uses inUse (rule)".
std::string describe(const ReplacedSetting& setting);
// Logs each replaced value: an error, or a warning for one only capped.
void logReplacedSettings(const ProxyConfig& config);

} // namespace kiv_proxy
