#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kiv_proxy {

// Keeps a peer that connects in a loop from filling the log: at most one
// refusal line per peer address a minute, the next one saying how many were
// held back since. At most `capacity` peers are remembered, each in a slot
// that gives at most one line a minute; when all are full, a slot whose last
// line is a minute old is handed to the new peer, else the new peer shares
// one extra line a minute with every other unremembered peer. What is held
// back for peers not remembered (or forgotten) is counted once, on the next
// line of a peer not remembered. So no more than capacity + 1 lines are
// written in any minute, whatever the peers do.
class RefusalLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr size_t kCapacity = 256;
    static constexpr std::chrono::seconds kInterval{60};

    explicit RefusalLimiter(Clock clock = std::chrono::steady_clock::now, size_t capacity = kCapacity);

    // Records a refusal of `address`. Empty when its line is held back;
    // otherwise the text to append to the line: "" or the held-back count.
    std::optional<std::string> admitLine(uint32_t address);

private:
    struct Peer {
        std::chrono::steady_clock::time_point lastLine;
        uint64_t heldBack = 0;
    };

    std::optional<std::string> _admitUnremembered(uint32_t address, std::chrono::steady_clock::time_point now);

    const Clock _clock;
    const size_t _capacity;
    std::mutex _mutex; // leaf: nothing is called while it is held
    std::unordered_map<uint32_t, Peer> _peers;
    // The unremembered peers: their shared line and what it has held back.
    std::optional<std::chrono::steady_clock::time_point> _othersLastLine;
    uint64_t _othersHeldBack = 0;
};

// The one limiter of every "refused connection" line of the service.
RefusalLimiter& refusalLimiter();

} // namespace kiv_proxy
