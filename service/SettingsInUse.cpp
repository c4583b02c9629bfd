/*
 * Decides which configured values the service actually uses. Each ...InUse function keeps a value
 * inside its range and otherwise returns a default, or, for the chunk size, the size already in
 * use. replacedSettings runs every setting through its rule and keeps only those whose value in
 * use differs from the configured one. describe turns one of them into a sentence, and
 * logReplacedSettings logs each as an error, or as a warning when an accepted chunk size was only
 * capped.
 */
#include "service/SettingsInUse.h"

#include <algorithm>

#include "config/ProxyConfig.h"
#include "logging/Logger.h"
#include "service/ProxyState.h"

namespace kiv_proxy {

namespace {

// The level used when the configured one falls outside 0-6.
constexpr int kLevelInfo = 2;
constexpr int kLevelMax = 6;
// An accepted size above this is lowered to it, not rejected.
constexpr int kMaxChunkSize = 8192;
constexpr int kMaxRequestSeconds = 600;
constexpr int kMaxChunkSeconds = 60;
constexpr int kMinConfirmationMilliseconds = 100;
constexpr int kMaxConfirmationMilliseconds = 9999;
constexpr int kMaxStopSeconds = 600;

} // namespace

// Example: 7 and -1 both give 2, while 6 stays 6.
int logLevelInUse(int configured) { return configured >= 0 && configured <= kLevelMax ? configured : kLevelInfo; }

int chunkSizeInUse(int configured, int current)
{
    // Example: an accepted 10000 gives 8192, an accepted 4096 stays 4096, and a rejected value
    // gives current.
    return GlobalBufferSize::acceptable(configured) ? std::min(configured, kMaxChunkSize) : current;
}

int cashierRequestTimeoutInUse(int configured)
{
    return configured >= 1 && configured <= kMaxRequestSeconds ? configured : kDefaultCashierRequestSeconds;
}

int cashierChunkTimeoutInUse(int configured)
{
    return configured >= 1 && configured <= kMaxChunkSeconds ? configured : kDefaultCashierChunkSeconds;
}

int confirmationTimeoutInUse(int configured)
{
    // Example: 50 and 10000 both give 3000, while 100 and 9999 are kept.
    return configured >= kMinConfirmationMilliseconds && configured <= kMaxConfirmationMilliseconds
        ? configured
        : kDefaultConfirmationMilliseconds;
}

int stopTimeoutInUse(int configured)
{
    // 0 is kept here, unlike the cashier timeouts, which start at 1.
    return configured >= 0 && configured <= kMaxStopSeconds ? configured : kDefaultStopSeconds;
}

std::vector<ReplacedSetting> replacedSettings(const ProxyConfig& config)
{
    std::vector<ReplacedSetting> replaced;
    // Only settings whose value in use differs are recorded, so a configuration within every range
    // yields an empty vector.
    const auto add = [&replaced](const char* key, int configured, int inUse, bool error, const char* rule) {
        if (configured != inUse)
            replaced.push_back({key, configured, inUse, error, rule});
    };
    add("ConfirmationTimeout", config.getConfirmationTimeout(), confirmationTimeoutInUse(config.getConfirmationTimeout()),
        true, kConfirmationTimeoutRule);
    add("LogLevel", config.getLogLevel(), logLevelInUse(config.getLogLevel()), true, kLogLevelRule);
    // BufferSize is an error only when acceptable rejects it. Its value in use comes from
    // GlobalBufferSize::get(), so a rejected value that equals the current size is not listed.
    add("BufferSize", config.getBufferSize(), chunkSizeInUse(config.getBufferSize(), GlobalBufferSize::get()),
        !GlobalBufferSize::acceptable(config.getBufferSize()), kChunkSizeRule);
    add("CashierRequestTimeout", config.CashierRequestTimeout,
        cashierRequestTimeoutInUse(config.CashierRequestTimeout), true, kCashierRequestTimeoutRule);
    add("StopTimeout", config.StopTimeout, stopTimeoutInUse(config.StopTimeout), true, kStopTimeoutRule);
    add("CashierChunkTimeout", config.CashierChunkTimeout, cashierChunkTimeoutInUse(config.CashierChunkTimeout), true,
        kCashierChunkTimeoutRule);
    return replaced;
}

std::string describe(const ReplacedSetting& setting)
{
    // Example: LogLevel 9 gives "LogLevel: 9 is not used as written; the service uses 2 ("
    // followed by the rule and ")".
    return std::string(setting.key) + ": " + std::to_string(setting.configured)
        + " is not used as written; the service uses " + std::to_string(setting.inUse) + " (" + setting.rule + ")";
}

void logReplacedSettings(const ProxyConfig& config)
{
    for (const ReplacedSetting& setting : replacedSettings(config))
        logger::Log::s_CoreLogger->log(setting.error ? spdlog::level::err : spdlog::level::warn, "[Proxy config] {}",
                                       describe(setting));
}

} // namespace kiv_proxy
