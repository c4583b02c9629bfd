#include "LibMisc/ReplaceFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TempDir.h"
#include "tests/support/Files.h"

namespace {

using kiv_proxy::replaceFile;
using kiv_proxy::Sync;

using kiv_test::readFile;
using kiv_test::writeFile;

std::set<std::string> namesIn(const std::string& directory)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name != std::string(".") && entry->d_name != std::string(".."))
                names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Whatever an earlier writer or another user left where the old code put its
// temporary file is neither written through nor truncated.
TEST(ReplaceFile, WhatLiesBesideTheTargetIsNeverWrittenThrough)
{
    for (const bool hardLink : {false, true}) {
        SCOPED_TRACE(hardLink ? "hard link" : "symbolic link");
        TempDir dir;
        const std::string target = dir / "metrics.prom", victim = dir / "victim";
        writeFile(victim, "precious");
        const std::string planted = target + ".new";
        ASSERT_EQ(hardLink ? link(victim.c_str(), planted.c_str()) : symlink(victim.c_str(), planted.c_str()), 0);

        for (const Sync sync : {Sync::None, Sync::ToDisk}) {
            ASSERT_TRUE(replaceFile(target, "fresh", 0644, sync)) << strerror(errno);
            EXPECT_EQ(readFile(target), "fresh");
            EXPECT_EQ(readFile(victim), "precious");
        }
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string> {"metrics.prom", "metrics.prom.new", "victim"}));
    }
}

TEST(ReplaceFile, ALinkAtTheTargetIsReplacedAndItsTargetKept)
{
    TempDir dir;
    const std::string target = dir / "file", victim = dir / "victim";
    writeFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);

    ASSERT_TRUE(replaceFile(target, "fresh", 0640, Sync::ToDisk));
    struct stat info {};
    ASSERT_EQ(lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(readFile(target), "fresh");
    EXPECT_EQ(readFile(victim), "precious");
}

TEST(ReplaceFile, TheFileGetsTheModeAskedForWhateverTheUmask)
{
    TempDir dir;
    const mode_t inherited = umask(077);
    for (const mode_t mode : {mode_t(0644), mode_t(0640), mode_t(0600)}) {
        const std::string target = dir / "file";
        ASSERT_TRUE(replaceFile(target, "text", mode, Sync::None));
        struct stat info {};
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
    umask(inherited);
}

// The rename fails (a directory is in the way): false with the reason, the
// target untouched, and no temporary file left behind.
TEST(ReplaceFile, AFailureLeavesTheTargetAndNoTemporaryFile)
{
    TempDir dir;
    const std::string target = dir / "taken";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    writeFile(target + "/inside", "kept");

    errno = 0;
    EXPECT_FALSE(replaceFile(target, "fresh", 0644, Sync::ToDisk));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(readFile(target + "/inside"), "kept");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string> {"taken"});

    EXPECT_FALSE(replaceFile(dir / "absent/file", "fresh", 0644, Sync::None));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
