/*
 * Checks the kiv_proxy string helpers: hex conversion, sixteen-byte hex dumps, escaping of
 * untrusted text, and splitting on a separator. It also checks how Log::Init sets up the daily
 * file. Init's first argument enables hex dumps and its second sets the level: 0 passes trace, 2
 * drops debug, and 6 writes nothing. The LogFile fixture points the log directory at a fresh
 * temporary directory before each test and removes it afterwards.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "tests/support/LogFileName.h"
#include "logging/Logger.h"
#include "tests/support/Files.h"

namespace {

struct HexCase {
    std::vector<uint8_t> bytes;
    std::string hex;
};

TEST(ConvertToHex, UpperCaseWithoutSeparators)
{
    const HexCase cases[] = {
        {{0x00, 0x7F, 0xFF}, "007FFF"},
        {{0xAB}, "AB"},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kiv_proxy::ConvertToHex(c.bytes.data(), static_cast<int>(c.bytes.size())), c.hex);
    const uint8_t one = 1;
    // A negative length yields an empty string instead of reading any bytes.
    EXPECT_EQ(kiv_proxy::ConvertToHex(&one, -1), "");
}

TEST(HexDump16ToString, LinesOfSixteenWithDecimalOffsets)
{
    const uint8_t three[] = {0x01, 0xAB, 0x10};
    // Each dump line starts with a newline and a six-digit offset; zero bytes give an empty string
    // with no newline.
    EXPECT_EQ(kiv_proxy::HexDump16ToString(three, 3), "\n000000: 01 AB 10");
    EXPECT_EQ(kiv_proxy::HexDump16ToString(three, 0), "");

    std::vector<uint8_t> seventeen(17);
    for (size_t i = 0; i < seventeen.size(); ++i)
        seventeen[i] = static_cast<uint8_t>(i);
    // The seventeenth byte starts a second line, whose offset reads 000016 because offsets are
    // decimal.
    EXPECT_EQ(kiv_proxy::HexDump16ToString(seventeen.data(), seventeen.size()),
              "\n000000: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"
              "\n000016: 10");
}

// Text a peer chose: what could break, forge or reorder a log line is shown
// as bytes; well-formed text, Cyrillic included, is kept.
TEST(PrintableForLog, ShowsControlsMarksAndBrokenUtf8AsBytes)
{
    // Control characters, DEL, C1 codes, bidirectional overrides, line separators and malformed
    // UTF-8 (stray, truncated, overlong, surrogate, or above U+10FFFF) are each shown as \xHH per
    // byte. Valid multi-byte text passes through unchanged.
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "sale 42", "sale 42"},
        {"Cyrillic", "\xD0\x9E\xD0\x94\xD0\x9E\xD0\x91\xD0\xA0\xD0\x95\xD0\x9D\xD0\x9E", "\xD0\x9E\xD0\x94\xD0\x9E\xD0\x91\xD0\xA0\xD0\x95\xD0\x9D\xD0\x9E"},
        {"new line and DEL", std::string("a\nb\x7F", 4), "a\\x0Ab\\x7F"},
        {"C1 next line", "a\xC2\x85" "b", "a\\xC2\\x85b"},
        {"right-to-left override", "x\xE2\x80\xAEy", "x\\xE2\\x80\\xAEy"},
        {"line separator", "\xE2\x80\xA8", "\\xE2\\x80\\xA8"},
        {"stray continuation", "\x80ok", "\\x80ok"},
        {"cut short", "ok\xE2\x82", "ok\\xE2\\x82"},
        {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"four bytes kept", "\xF0\x9F\x92\xB3", "\xF0\x9F\x92\xB3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kiv_proxy::printableForLog(c.text), c.shown) << c.name;
}

TEST(SplitString, KeepsEmptyPiecesAndTheLastOne)
{
    using V = std::vector<std::string>;
    const std::pair<std::string, V> cases[] = {
        {"/var/log/kiv/", {"", "var", "log", "kiv", ""}},
        {"a,,b", {"a", "", "b"}},
        {"", {""}},
        {"abc", {"abc"}},
    };
    for (const auto& [text, pieces] : cases)
        EXPECT_EQ(kiv_proxy::utils::split_string(text, text.find(',') != std::string::npos ? ',' : '/'), pieces) << text;
}

using kiv_test::readFile;

class LogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kivlogXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = std::string(pattern) + "/";
        logger::Log::setLogDirectoryPath(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir;
};

TEST_F(LogFile, DailyFileWithLevelAndAppendOnRestart)
{
    // Level 2 must drop the debug line, which the search for "hidden" checks.
    logger::Log::Init(true, 2);
    EXPECT_TRUE(logger::Log::isHexDumpEnable());
    logger::Log::s_CoreLogger->debug("hidden");
    logger::Log::s_CoreLogger->info("[Proxy service] Port name: {}", "/dev/ttyACM0");

    // If the second Init truncated the file, the first info line would be missing.
    logger::Log::Init(false, 2); // a restart on the same day appends
    logger::Log::s_CoreLogger->warn("second");

    const std::string text = readFile(dir + kiv_test::todaysLogName());
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("] [info] KivProxy: [Proxy service] Port name: /dev/ttyACM0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] [warning] KivProxy: second\n"), std::string::npos) << text;
    EXPECT_EQ(text[0], '[');
    // "[HH:MM:SS.mmm" takes 13 characters, so the level tag starts at index 13.
    EXPECT_EQ(text.find("] [info]"), 13u); // "[HH:MM:SS.mmm"
}

TEST_F(LogFile, LevelOffWritesNothing)
{
    // Level 6 must keep out even critical lines.
    logger::Log::Init(false, 6);
    logger::Log::s_CoreLogger->critical("nothing");
    EXPECT_EQ(readFile(dir + kiv_test::todaysLogName()), "");
}

TEST_F(LogFile, DirectoryWithoutTrailingSlashKeepsItsParent)
{
    // Only the text up to the last "/" counts: "<dir>sub" logs into <dir>.
    logger::Log::setLogDirectoryPath(dir + "sub");
    logger::Log::Init(false, 0);
    logger::Log::s_CoreLogger->trace("here");
    EXPECT_NE(readFile(dir + kiv_test::todaysLogName()).find("[trace] KivProxy: here"), std::string::npos);
}

} // namespace
