#include "service/CashierClient.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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

} // namespace
