#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/LineBatch.h"
#include "logging/Logger.h"
#include "tests/support/LogFileName.h"
#include "tests/support/Files.h"

namespace {

using kiv_test::readFile;

// Write calls of this process so far. The sanitizers' runtime probes memory
// with writes to a pipe of its own, which the count includes: under them the
// count says nothing and only the lines and their order are checked.
#ifdef KIV_SANITIZED
constexpr bool kWritesCounted = false;
#else
constexpr bool kWritesCounted = true;
#endif
long writeCalls()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value)
        if (key == "syscw:")
            return value;
    return -1;
}

// The logger over a fresh directory, its console sink on a file instead of
// this process's standard output (no terminal, as under systemd).
class Batch : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kivbatchXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = std::string(pattern) + "/";
        std::fflush(stdout);
        savedStdout = dup(STDOUT_FILENO);
        const int console = open((dir + "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(console, 0);
        ASSERT_EQ(dup2(console, STDOUT_FILENO), STDOUT_FILENO);
        close(console);
        logger::Log::setLogDirectoryPath(dir);
        logger::Log::Init(false, 2);
    }
    void TearDown() override
    {
        std::fflush(stdout);
        dup2(savedStdout, STDOUT_FILENO);
        close(savedStdout);
        std::filesystem::remove_all(dir);
    }

    std::string file() const { return readFile(dir + kiv_test::todaysLogName()); }
    std::string console() const { return readFile(dir + "console"); }
    // Both sinks hold exactly `lines`, in this order, one per line.
    void expectBoth(const std::vector<std::string>& lines) const
    {
        for (const std::string& text : {file(), console()}) {
            std::string seen;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);)
                seen += line.substr(line.rfind(' ') + 1) + " ";
            std::string expected;
            for (const auto& line : lines)
                expected += line + " ";
            EXPECT_EQ(seen, expected) << text;
        }
    }

    std::string dir;
    int savedStdout = -1;
};

TEST_F(Batch, LinesGoOutTogetherWhenTheOutermostBatchEnds)
{
    const long before = writeCalls();
    {
        const logger::LineBatch outer;
        for (int i = 0; i < 10; ++i) {
            const logger::LineBatch inner; // ending it writes nothing
            logger::Log::s_CoreLogger->info("line{}", i);
        }
        EXPECT_EQ(file(), "");
        EXPECT_EQ(console(), "");
    }
    if (kWritesCounted) {
        EXPECT_EQ(writeCalls() - before, 2) << "one write per sink for the batch";
    }
    expectBoth({"line0", "line1", "line2", "line3", "line4", "line5", "line6", "line7", "line8", "line9"});

    const long unbatched = writeCalls();
    logger::Log::s_CoreLogger->info("alone");
    if (kWritesCounted) {
        EXPECT_EQ(writeCalls() - unbatched, 2) << "a line outside a batch is written at once";
    }
}

TEST_F(Batch, HeldLinesGoOutInOrderAtOnceWhen)
{
    const std::string big(logger::kMaxHeldBytes, 'x');
    const struct {
        const char* name;
        std::function<void()> trigger;
        std::vector<std::string> expected;
    } cases[] = {
        {"a warning is logged", [] { logger::Log::s_CoreLogger->warn("warned"); }, {"held", "warned"}},
        {"another thread logs outside a batch",
         [] { std::thread([] { logger::Log::s_CoreLogger->info("other"); }).join(); }, {"held", "other"}},
        {"the lines are asked for", [] { logger::writeBatchedLines(); }, {"held"}},
        {"the held text passes the limit", [&] { logger::Log::s_CoreLogger->info("{}", big); }, {"held", big}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir + kiv_test::todaysLogName());
        ASSERT_EQ(ftruncate(STDOUT_FILENO, 0), 0);
        logger::Log::Init(false, 2);
        const logger::LineBatch batch;
        logger::Log::s_CoreLogger->info("held");
        c.trigger();
        expectBoth(c.expected);
    }
}

// Standard output as a full pipe, so that the next write to the console
// waits until drainConsole reads it.
class StuckConsole : public Batch {
protected:
    void stickConsole()
    {
        int console[2];
        ASSERT_EQ(pipe2(console, O_CLOEXEC | O_NONBLOCK), 0);
        const std::string chunk(4096, 'f');
        while (write(console[1], chunk.data(), chunk.size()) > 0) {
        }
        ASSERT_EQ(fcntl(console[1], F_SETFL, 0), 0); // full, and blocking from now on
        ASSERT_EQ(dup2(console[1], STDOUT_FILENO), STDOUT_FILENO);
        close(console[1]);
        reader = console[0];
        logger::Log::Init(false, 2);
    }

    // Reads the console until every call in `calls` returned (10 s at most),
    // then gives standard output back; what the loggers wrote to it. A
    // failure reported before would wait on the console too.
    std::string drainConsole(std::vector<std::future<void>*> calls)
    {
        const auto ready = [&calls] {
            return std::all_of(calls.begin(), calls.end(), [](std::future<void>* call) {
                return call->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            });
        };
        std::string seen;
        char drained[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (bool last = false; !last;) {
            last = ready() || std::chrono::steady_clock::now() > deadline;
            pollfd in{reader, POLLIN, 0};
            while (poll(&in, 1, last ? 0 : 50) > 0) {
                const ssize_t got = read(reader, drained, sizeof drained);
                if (got <= 0)
                    break;
                seen.append(drained, static_cast<size_t>(got));
            }
        }
        dup2(savedStdout, STDOUT_FILENO); // before the pipe loses its reader
        close(reader);
        return seen;
    }

    int reader = -1;
};

// A sink writes without its lock: a line held by a batch never waits for a
// write of another thread, here one stuck on a console nobody reads.
TEST_F(StuckConsole, AHeldLineDoesNotWaitForAnotherThreadsWrite)
{
    stickConsole();
    auto stuck = std::async(std::launch::async, [] { logger::Log::s_CoreLogger->info("stuck"); });
    ASSERT_EQ(stuck.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout); // in its write
    std::promise<void> logged;
    auto held = std::async(std::launch::async, [&logged] {
        const logger::LineBatch batch; // its end leaves the line to the stuck write's thread
        logger::Log::s_CoreLogger->info("held");
        logged.set_value();
    });
    const bool heldReturned = logged.get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    drainConsole({&stuck, &held});
    stuck.get();
    held.get();
    EXPECT_TRUE(heldReturned);
    EXPECT_EQ(file().find("stuck") < file().find("held"), true) << file();
}

// Only a warning, and the lines the POS's answer waits for, wait for a write
// of another thread; other lines are left to that thread, which writes them
// next, in order.
TEST_F(StuckConsole, AFlushWaitsForAnotherThreadsWriteOnlyWhenItMust)
{
    const auto info = [](const char* text) { logger::Log::s_CoreLogger->info(text); };
    const struct {
        const char* name;
        std::function<void()> log;
        bool waits;
    } cases[] = {
        {"a line outside a batch", [&] { info("other"); }, false},
        {"the end of a batch", [&] { const logger::LineBatch batch; info("other"); }, false},
        {"a warning", [] { logger::Log::s_CoreLogger->warn("other"); }, true},
        {"the lines before an answer",
         [&] {
             const logger::LineBatch batch;
             info("other");
             logger::waitForLoggedLines();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir + kiv_test::todaysLogName());
        stickConsole();
        auto stuck = std::async(std::launch::async, [&] { info("stuck"); });
        ASSERT_EQ(stuck.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout); // in its write
        auto other = std::async(std::launch::async, c.log);
        const bool returned = other.wait_for(c.waits ? std::chrono::milliseconds(100) : std::chrono::seconds(2))
            == std::future_status::ready;
        const std::string console = drainConsole({&stuck, &other});
        stuck.get();
        other.get();
        EXPECT_EQ(returned, !c.waits) << (c.waits ? "did not wait for the other thread's write" : "waited for the other thread's write");
        EXPECT_LT(console.find("stuck"), console.find("other")) << "the console";
        EXPECT_LT(file().find("stuck"), file().find("other")) << file();
    }
}

} // namespace
