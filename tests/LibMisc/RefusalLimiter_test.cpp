#include "LibMisc/RefusalLimiter.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace kiv_proxy;
using namespace std::chrono_literals;

namespace {

struct Step {
    std::chrono::seconds at; // since the start
    uint32_t peer;
    std::optional<std::string> line; // what admitLine returns
};

void play(size_t capacity, const std::vector<Step>& steps)
{
    const auto start = std::chrono::steady_clock::time_point{} + 1000h;
    auto now = start;
    RefusalLimiter limiter([&] { return now; }, capacity);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        now = start + steps[i].at;
        EXPECT_EQ(limiter.admitLine(steps[i].peer), steps[i].line);
    }
}

const std::nullopt_t kHeld = std::nullopt;

} // namespace

TEST(RefusalLimiter, OneLinePerPeerAMinuteAndTheNextSaysHowManyWereHeldBack)
{
    play(256, {
                  {0s, 1, ""},      // the first refusal is logged as it is
                  {1s, 1, kHeld},   // within the minute: held back
                  {59s, 1, kHeld},  //
                  {2s, 2, ""},      // another peer is its own
                  {60s, 1, " (2 more refused since the last line)"},
                  {62s, 2, ""},     // a minute on, nothing held back: no count
                  {119s, 1, kHeld}, // the minute runs from the last line
                  {120s, 1, " (1 more refused since the last line)"},
              });
}

TEST(RefusalLimiter, PeersBeyondTheCapShareOneLineAMinute)
{
    play(2, {
                {0s, 1, ""},
                {1s, 2, ""},
                {2s, 3, ""}, // the table is full: the shared line
                {3s, 4, kHeld},
                {4s, 3, kHeld},
                {5s, 1, kHeld}, // remembered peers keep their own minute
                // Peer 1's line is a minute old: peer 5 takes its place, and
                // what peer 1 and the unremembered held back is counted.
                {62s, 5, " (3 more refused from other peers since the last line)"},
                {63s, 6, ""}, // peer 2's place
                {63s, 1, ""}, // forgotten; no place free: the shared line
                {64s, 7, kHeld},
                {125s, 8, " (1 more refused from other peers since the last line)"}, // peer 5's place
            });
}

// Many peers, each refused again and again: no minute holds more than
// capacity + 1 lines.
TEST(RefusalLimiter, NoMinuteHoldsMoreThanTheCapPlusOneLines)
{
    constexpr size_t kCapacity = 4;
    const auto start = std::chrono::steady_clock::time_point{} + 1000h;
    auto now = start;
    RefusalLimiter limiter([&] { return now; }, kCapacity);
    std::vector<std::chrono::steady_clock::time_point> lines;
    for (uint32_t tick = 0; tick < 6000; ++tick) { // ten minutes, ten refusals a second
        now = start + tick * 100ms;
        if (limiter.admitLine(tick * 7919 % 50))
            lines.push_back(now);
    }
    size_t most = 0;
    for (size_t first = 0, last = 0; first < lines.size(); ++first) {
        while (last < lines.size() && lines[last] - lines[first] < RefusalLimiter::kInterval)
            ++last;
        most = std::max(most, last - first);
    }
    EXPECT_EQ(most, kCapacity + 1);
}

// Refusals a line stands for: itself and the count it carries.
uint64_t refusalsIn(const std::string& suffix)
{
    const auto digits = suffix.find_first_of("0123456789");
    return 1 + (digits == std::string::npos ? 0 : std::stoull(suffix.substr(digits)));
}

// The listeners refuse on threads of their own. Ten peers refused 400,000
// times from four threads at once, beyond the cap: each refusal is a line or
// is counted on exactly one later line.
TEST(RefusalLimiter, EveryRefusalFromThreadsAtOnceIsALineOrCountedOnce)
{
    constexpr uint32_t kPeers = 10;
    constexpr uint64_t kThreads = 4, kEach = 100000;
    const auto start = std::chrono::steady_clock::time_point{} + 1000h;
    auto now = start; // changed only while no thread runs
    RefusalLimiter limiter([&] { return now; }, 4);
    std::atomic<uint64_t> accounted{0};
    const auto refuse = [&](uint32_t peer) {
        if (const auto line = limiter.admitLine(peer))
            accounted += refusalsIn(*line);
    };
    std::atomic<uint64_t> waiting{kThreads}; // they start together
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            --waiting;
            while (waiting > 0)
                std::this_thread::yield();
            for (uint32_t i = 0; i < kEach; ++i)
                refuse((i + t) % kPeers);
        });
    for (auto& thread : threads)
        thread.join();

    // A minute later each peer once more, and a minute after that a new peer,
    // whose line carries whatever the unremembered still hold.
    now = start + 61s;
    for (uint32_t peer = 0; peer < kPeers; ++peer)
        refuse(peer);
    now = start + 122s;
    refuse(kPeers);
    EXPECT_EQ(accounted, kThreads * kEach + kPeers + 1);
}
