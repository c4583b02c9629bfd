#include "service/SettingsInUse.h"

#include <algorithm>

#include "service/ProxyState.h"

namespace kiv_proxy {

namespace {

constexpr int kLevelInfo = 2;
constexpr int kLevelMax = 6;
constexpr int kMaxChunkSize = 8192;
constexpr int kMaxRequestSeconds = 600;

} // namespace

int logLevelInUse(int configured) { return configured >= 0 && configured <= kLevelMax ? configured : kLevelInfo; }

int chunkSizeInUse(int configured, int current)
{
    return GlobalBufferSize::acceptable(configured) ? std::min(configured, kMaxChunkSize) : current;
}

int cashierRequestTimeoutInUse(int configured)
{
    return configured >= 1 && configured <= kMaxRequestSeconds ? configured : kDefaultCashierRequestSeconds;
}

} // namespace kiv_proxy
