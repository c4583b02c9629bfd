#include "LibMisc/ConnectionThreads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <unistd.h>

using kiv_proxy::ConnectionThreads;
using namespace std::chrono_literals;

namespace {

// Holds every work that waits on it until it is opened.
class Gate {
public:
    void pass()
    {
        std::unique_lock<std::mutex> guard(_lock);
        _opened.wait_for(guard, 10s, [this] { return _open; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _open = true;
        }
        _opened.notify_all();
    }

private:
    std::mutex _lock;
    std::condition_variable _opened;
    bool _open = false;
};

} // namespace

// Connections one after the other run on one thread: none is created per connection.
TEST(ConnectionThreadsTest, AnEndedConnectionsThreadServesTheNext)
{
    constexpr size_t kLimit = 4;
    ConnectionThreads threads(kLimit);
    // Kernel thread ids: the pool's threads live on, so theirs are not reused.
    std::set<pid_t> used;
    for (int i = 0; i < 20; ++i) {
        std::promise<pid_t> ran;
        auto done = ran.get_future();
        // The thread that served the one before may be on its way back.
        ASSERT_TRUE(threads.run([&ran] { ran.set_value(gettid()); }, 10s));
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        used.insert(done.get());
    }
    EXPECT_LE(used.size(), kLimit);
}

// At the limit a new connection is refused, and served again once one ends;
// the destructor waits for running work.
TEST(ConnectionThreadsTest, RefusesBeyondTheLimitUntilOneEnds)
{
    Gate gate;
    std::atomic<int> finished{0};
    {
        ConnectionThreads threads(2);
        std::promise<void> firstEnded;
        ASSERT_TRUE(threads.run([&] { gate.pass(); ++finished; }));
        ASSERT_TRUE(threads.run([&] { gate.pass(); ++finished; firstEnded.set_value(); }));
        EXPECT_FALSE(threads.run([&] { ++finished; }));

        gate.open();
        ASSERT_EQ(firstEnded.get_future().wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(threads.run([&] { ++finished; }, 10s));
    }
    EXPECT_EQ(finished, 3);
}
