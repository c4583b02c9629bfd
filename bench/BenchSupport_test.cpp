/*
 * Tests the benchmark helpers: processUsage readings taken before and after work in another thread
 * of this process, and parseSyscallSummary on a complete call table and on texts that are not one.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "bench/ProcessUsage.h"
#include "bench/SyscallCounter.h"

using kiv_bench::parseSyscallSummary;

// Reads from a thread that has already been joined must still appear in the process totals: 100
// one-byte reads of /dev/zero raise readCalls by at least 100.
TEST(ProcessUsage, ReadCallsOfAnEndedThreadStayCounted)
{
    const auto before = kiv_bench::processUsage(getpid());
    std::thread([] {
        const int zero = open("/dev/zero", O_RDONLY);
        char byte;
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(read(zero, &byte, 1), 1);
        close(zero);
    }).join();
    const auto after = kiv_bench::processUsage(getpid());
    ASSERT_TRUE(before && after);
    EXPECT_GE(after->readCalls - before->readCalls, 100);
}

TEST(ProcessUsage, CountsTheSwitchesOfEveryLivingThread)
{
    const auto before = kiv_bench::processUsage(getpid());
    std::promise<void> slept, measured;
    // Five 1 ms sleeps should give at least five voluntary switches; the thread then waits until
    // the reading is taken before it ends.
    std::thread sleeper([&] {
        for (int i = 0; i < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        slept.set_value();
        measured.get_future().wait_for(std::chrono::seconds(5));
    });
    // Read while the sleeper still lives: an ended thread takes its switches away.
    const bool asleep = slept.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const auto during = kiv_bench::processUsage(getpid());
    measured.set_value();
    sleeper.join();
    ASSERT_TRUE(asleep && before && during);
    EXPECT_GE(during->voluntarySwitches - before->voluntarySwitches, 5);
}

TEST(SyscallSummary, TakesEveryCallAndTheTotal)
{
    // The per-call rows become byName and the row after the second dashed line becomes the total:
    // 16 and 14, with a total of 30.
    const auto counts = parseSyscallSummary("syscall              calls\n"
                                            "---------------- ---------\n"
                                            "write                  16\n"
                                            "futex                  14\n"
                                            "---------------- ---------\n"
                                            "total                  30\n");
    ASSERT_TRUE(counts);
    const decltype(counts->byName) expected = {{"write", 16}, {"futex", 14}};
    EXPECT_EQ(counts->byName, expected);
    EXPECT_EQ(counts->total, 30);
}

TEST(SyscallSummary, RejectsWhatIsNotAWholeTable)
{
    // An empty text, an error message, a table with no closing dashed line and one with no total
    // row must all be rejected.
    for (const char* summary : {"", "strace: attach: ptrace(PTRACE_SEIZE, 1): Operation not permitted\n",
                                "syscall calls\n----\nwrite 16\n", "syscall calls\n----\nwrite 16\n----\n"}) {
        SCOPED_TRACE(summary);
        EXPECT_FALSE(parseSyscallSummary(summary));
    }
}
