/*
 * Decides, under one mutex, whether the refusal of a peer address may be logged. admitLine checks
 * the peer's remembered slot. _admitUnremembered either gives a new peer a free slot, takes over
 * the least recently logged slot once it is a minute old, or falls back to a single slot shared by
 * all unremembered peers. Held-back counts come back as the suffix of the next admitted line.
 */
#include "LibMisc/RefusalLimiter.h"

#include <algorithm>
#include <utility>

namespace kiv_proxy {

namespace {
std::string heldBackText(uint64_t count, const char* whose)
{
    // When nothing was held back, the suffix is empty and the line ends as it is.
    if (count == 0)
        return {};
    return " (" + std::to_string(count) + " more refused" + whose + " since the last line)";
}
} // namespace

RefusalLimiter::RefusalLimiter(Clock clock, size_t capacity) : _clock(std::move(clock)), _capacity(capacity)
{
    _peers.reserve(capacity);
}

std::optional<std::string> RefusalLimiter::admitLine(uint32_t address)
{
    const auto now = _clock();
    const std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _peers.find(address);
    if (found == _peers.end())
        return _admitUnremembered(address, now);
    Peer& peer = found->second;
    // Example: after a line at 0 s, refusals at 10 s and 50 s are held back (heldBack 2), and one
    // at 61 s is written with "(2 more refused since the last line)".
    if (now - peer.lastLine < kInterval) {
        ++peer.heldBack;
        return std::nullopt;
    }
    const uint64_t heldBack = std::exchange(peer.heldBack, 0);
    peer.lastLine = now;
    return heldBackText(heldBack, "");
}

std::optional<std::string> RefusalLimiter::_admitUnremembered(uint32_t address,
                                                               std::chrono::steady_clock::time_point now)
{
    if (_peers.size() >= _capacity) {
        // This is a linear scan of up to capacity peers for the least recent line, and it runs
        // only when the map is full.
        const auto oldest = std::min_element(_peers.begin(), _peers.end(), [](const auto& a, const auto& b) {
            return a.second.lastLine < b.second.lastLine;
        });
        if (oldest == _peers.end() || now - oldest->second.lastLine < kInterval) {
            if (_othersLastLine && now - *_othersLastLine < kInterval) {
                ++_othersHeldBack;
                return std::nullopt;
            }
            _othersLastLine = now;
            return heldBackText(std::exchange(_othersHeldBack, 0), " from other peers");
        }
        // The evicted peer's held-back count moves to the shared count, so it is still reported.
        _othersHeldBack += oldest->second.heldBack;
        _peers.erase(oldest);
    }
    _peers.emplace(address, Peer{now, 0});
    return heldBackText(std::exchange(_othersHeldBack, 0), " from other peers");
}

RefusalLimiter& refusalLimiter()
{
    static RefusalLimiter limiter;
    return limiter;
}

} // namespace kiv_proxy
