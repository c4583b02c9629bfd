#include "LibMisc/RefusalLimiter.h"

#include <gtest/gtest.h>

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
