/*
 * Checks that the daily log file sink opens only regular files, both at startup and at each day's
 * rotation. When it refuses a file, it reports the refusal on standard error and keeps logging,
 * while older days' files are still pruned. It also checks that lines whose write failed are
 * dropped rather than written again later. Each test gets a fresh temporary directory holding a
 * "victim" file whose content must never change. nameOn computes the name spdlog's daily
 * calculator gives a day, which is how the tests find and plant files.
 */
#include "logging/DailyFileSink.h"
#include "logging/Logger.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/daily_file_sink.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using spdlog::log_clock;

using kiv_test::readFile;

// lstat does not follow links, so a planted link counts as present even when its target is
// missing.
bool exists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

class DailyFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X's in place, giving each test its own directory.
        char pattern[] = "/tmp/kivlogXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = std::string(pattern) + "/";
        victim = dir + "victim";
        std::ofstream(victim) << "precious";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string nameOn(log_clock::time_point day) const
    {
        return spdlog::sinks::daily_filename_calculator::calc_filename(
            dir + "kivproxy.log", spdlog::details::os::localtime(log_clock::to_time_t(day)));
    }

    std::string dir;
    std::string victim;
};

// Whoever can write into the logs directory cannot have the service write
// into another file, nor hold its start on a FIFO: the file is refused, the
// refusal is on standard error, and the service logs on without it.
TEST_F(DailyFile, AStartRefusesWhatIsNoRegularFileAndGoesOn)
{
    const struct {
        const char* what;
        // Returns 0 on success, as symlink and mkfifo do.
        int (*plant)(const std::string& victim, const std::string& at);
        const char* why;
    } cases[] = {
        {"link to a file", [](const std::string& v, const std::string& at) { return symlink(v.c_str(), at.c_str()); },
            "it is a symbolic link"},
        {"link to nothing",
            [](const std::string& v, const std::string& at) { return symlink((v + ".new").c_str(), at.c_str()); },
            "it is a symbolic link"},
        {"FIFO", [](const std::string&, const std::string& at) { return mkfifo(at.c_str(), 0600); },
            "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string today = nameOn(log_clock::now());
        // Removes the previous case's plant, because symlink and mkfifo fail on an existing name.
        unlink(today.c_str());
        ASSERT_EQ(c.plant(victim, today), 0);
        logger::Log::setLogDirectoryPath(dir);

        testing::internal::CaptureStderr();
        // Startup must not throw even though today's file is refused.
        EXPECT_NO_THROW(logger::Log::Init(false, 0));
        logger::Log::s_CoreLogger->error("a line for the file");
        const std::string errors = testing::internal::GetCapturedStderr();

        // The refusal names the file and the reason, and it is written to standard error because
        // the file cannot be used.
        EXPECT_NE(errors.find("Refused the log file " + today + ": " + c.why), std::string::npos) << errors;
        EXPECT_EQ(readFile(victim), "precious");
        // A dangling link must not create its target through the sink.
        EXPECT_FALSE(exists(victim + ".new"));
    }
}

// A day's file is opened at the rotation: a link planted there is refused
// that day, the next day logs again, and only the last files are kept.
TEST_F(DailyFile, RotationRefusesALinkAndKeepsTheLastFiles)
{
    constexpr uint16_t kept = 5;
    const auto now = log_clock::now();
    // Days 1 to 4 back get files; together with today's file there are five, the number kept.
    for (int day = 1; day < kept; ++day)
        std::ofstream(nameOn(now - day * 24h)) << "older";
    // The link is planted under tomorrow's name before the sink exists, so only the rotation meets
    // it.
    ASSERT_EQ(symlink(victim.c_str(), nameOn(now + 24h).c_str()), 0);

    logger::DailyFileSink sink(dir + "kivproxy.log", 0, 1, kept);
    EXPECT_EQ(sink.fileName(), nameOn(now));
    const auto logAt = [&](log_clock::time_point time, const char* text) {
        sink.log(spdlog::details::log_msg(time, spdlog::source_loc {}, "KivProxy", spdlog::level::info, text));
        sink.flush(); // as the logger does after a line outside a batch
    };
    logAt(now, "today");

    testing::internal::CaptureStderr();
    // A line stamped after the next day's start makes the sink rotate onto the planted link.
    logAt(now + 24h + 2min, "tomorrow");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Refused the log file " + nameOn(now + 24h) + ": it is a symbolic link"), std::string::npos)
        << errors;
    // An empty name means no file is open; the line is not written anywhere.
    EXPECT_EQ(sink.fileName(), "");
    EXPECT_EQ(readFile(victim), "precious");
    // Pruning still runs on the refused day: four days back is gone, and three days back stays.
    EXPECT_FALSE(exists(nameOn(now - (kept - 1) * 24h))) << "the oldest of five";
    EXPECT_TRUE(exists(nameOn(now - (kept - 2) * 24h)));

    logAt(now + 48h + 2min, "the day after");
    // The day after, rotation opens a regular file again.
    EXPECT_EQ(sink.fileName(), nameOn(now + 48h));
    EXPECT_NE(readFile(nameOn(now + 48h)).find("the day after"), std::string::npos);
    // Today's line was flushed before the rotation, so it stays in today's file.
    EXPECT_NE(readFile(nameOn(now)).find("today"), std::string::npos);
    // The second rotation prunes one more day.
    EXPECT_FALSE(exists(nameOn(now - (kept - 2) * 24h)));
    EXPECT_TRUE(exists(nameOn(now - (kept - 3) * 24h)));
}

// Lines whose write failed (here: the file may grow no further) are dropped,
// never written again with the lines after them, whether a flush or a new
// day's file wrote them.
TEST_F(DailyFile, LinesAWriteFailedOnAreNeverWrittenTwice)
{
    const auto now = log_clock::now();
    const auto tomorrow = now + 24h + 2min;
    // SIGXFSZ is ignored so that writing past RLIMIT_FSIZE fails with an error instead of killing
    // the test; the previous action is restored at the end.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit unlimited {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    for (const bool atRotation : {false, true}) {
        SCOPED_TRACE(atRotation ? "written before a new day's file" : "written by a flush");
        // Each case starts with neither day's file present.
        std::filesystem::remove(nameOn(now));
        std::filesystem::remove(nameOn(tomorrow));
        logger::DailyFileSink sink(dir + "kivproxy.log", 0, 1, 5);
        const auto line = [](log_clock::time_point time, const char* text) {
            return spdlog::details::log_msg(time, spdlog::source_loc {}, "KivProxy", spdlog::level::info, text);
        };
        sink.log(line(now, "written"));
        sink.flush();

        // The limit equals the file's current size, so any further byte fails.
        const rlimit full {static_cast<rlim_t>(readFile(nameOn(now)).size()), unlimited.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
        sink.log(line(now, "failed"));
        // The held "failed" line reaches the file either through the flush or through the write
        // before rotation, and both paths throw spdlog_ex.
        EXPECT_THROW(atRotation ? sink.log(line(tomorrow, "starts the day")) : sink.flush(), spdlog::spdlog_ex);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);

        // With the limit lifted, a later write must not resend the dropped line.
        sink.log(line(tomorrow, "after"));
        sink.flush();
        const std::string both = readFile(nameOn(now)) + readFile(nameOn(tomorrow));
        EXPECT_EQ(both.find("failed"), std::string::npos) << both;
        EXPECT_NE(both.find("written"), std::string::npos) << both;
        EXPECT_NE(both.find("after"), std::string::npos) << both;
    }
    sigaction(SIGXFSZ, &before, nullptr);
}

} // namespace
