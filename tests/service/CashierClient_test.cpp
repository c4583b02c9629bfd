#include "service/CashierClient.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

std::set<uint64_t> kept(const std::string& path)
{
    std::set<uint64_t> references;
    std::ifstream file(path);
    for (uint64_t reference; file >> reference;)
        references.insert(reference);
    return references;
}

// While the file of issued identifiers cannot be written, no batch that it
// misses is issued; once it can, it holds every identifier issued meanwhile.
TEST(CashierClient, AnIdentifierIssuedWhileTheFileCannotBeWrittenIsInItOnceItCanBe)
{
    kiv_test::LogCapture log;
    TempDir dir;
    const std::string path = dir / "CashierOperations";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0); // the file cannot be replaced

    CashierClient client;
    client.keepIssuedIn(path);
    const uint64_t whileBroken = client.begin(nullptr);
    client.clear(nullptr);
    const uint64_t stillBroken = client.begin(nullptr);
    client.clear(nullptr);
    EXPECT_NE(whileBroken, stillBroken);
    ASSERT_EQ(rmdir(path.c_str()), 0); // still empty: nothing was written into it
    EXPECT_GE(log.countContaining("[Event client] Cannot keep the issued operations in " + path), 3u);

    client.drawAhead();
    const uint64_t mended = client.begin(nullptr);
    const auto references = kept(path);
    EXPECT_EQ(references.count(whileBroken), 1u);
    EXPECT_EQ(references.count(stillBroken), 1u);
    EXPECT_EQ(references.count(mended), 1u);
}

// An operation that ends while another thread's batch is being written goes
// on at once: it holds its place at the cashier port until drawAhead returns,
// and back-to-back sales during a slow write to the disk took every place.
TEST(CashierClient, AnOperationEndingWhileABatchIsWrittenDoesNotWaitForTheDisk)
{
    using namespace std::chrono_literals;
    std::mutex lock;
    std::condition_variable changed;
    bool writing = false;
    bool diskAnswers = true;
    CashierClient client([&](const std::string&, const std::string&) {
        std::unique_lock<std::mutex> guard(lock);
        writing = true;
        changed.notify_all();
        return changed.wait_for(guard, 10s, [&] { return diskAnswers; });
    });
    TempDir dir;
    client.keepIssuedIn(dir / "CashierOperations");
    for (size_t i = 0; i < CashierClient::kDrawnAhead - CashierClient::kDrawnAheadLow; ++i) {
        client.begin(nullptr);
        client.clear(nullptr);
    }
    {
        const std::lock_guard<std::mutex> guard(lock);
        writing = false;
        diskAnswers = false;
    }
    auto drawing = std::async(std::launch::async, [&] { client.drawAhead(); });
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return writing; }));
    }
    auto next = std::async(std::launch::async, [&] { client.drawAhead(); });
    EXPECT_EQ(next.wait_for(2s), std::future_status::ready) << "it waited for the batch being written";
    {
        const std::lock_guard<std::mutex> guard(lock);
        diskAnswers = true;
    }
    changed.notify_all();
    drawing.get();
    next.get();
}

} // namespace
