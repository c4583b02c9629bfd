/*
 * Checks that TarWriter produces gzip-compressed ustar archives whose bytes other tools can read.
 * Each test writes an archive into a fresh TempDir, then decompresses it with gunzip so that it
 * can compare raw tar blocks. The tests cover the header fields and checksum, padding each member
 * to whole 512-byte records, the two zero blocks that end the archive, and members sized by their
 * recorded length. They also check that GNU tar and Python's tarfile accept the result, and that
 * the constructor throws when the output cannot be created.
 */
#include "filetransfer/TarWriter.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include "tests/support/TempDir.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Files.h"

using namespace kiv_proxy;

namespace {

// Reads the whole gzip stream in 8 KiB chunks. The loop stops when gzread returns 0 at the end or
// a negative value on error, so a read error only shortens the result, and the caller's size check
// then fails.
std::vector<uint8_t> gunzip(const std::string& path)
{
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr)
        throw std::runtime_error("cannot open " + path);
    std::vector<uint8_t> content;
    uint8_t buffer[8192];
    int n;
    while ((n = gzread(file, buffer, sizeof(buffer))) > 0)
        content.insert(content.end(), buffer, buffer + n);
    gzclose(file);
    return content;
}

// Tar fields are fixed-width and NUL-padded, but a value may fill its whole width with no NUL, so
// strnlen keeps the read inside the field.
std::string field(const char* start, size_t size) { return std::string(start, strnlen(start, size)); }

using kiv_test::readFile;

// Two 512-byte zero blocks end every archive these tests read.
const std::vector<uint8_t> kFooter(1024, 0);

TEST(TarWriter, HeaderOfAFiveByteFileAtTimeZero)
{
    TarWriter::TarHeader header;
    TarWriter::fillHeader(header, "x.log", 5, 0100644, 0, 0, 0);
    EXPECT_EQ(field(header.name, 100), "x.log");
    // Mode 0100644 carries the regular-file type bits, which are dropped; 0644 is written as seven
    // octal digits plus a NUL.
    EXPECT_EQ(field(header.mode, 8), "0000644") << "the mode keeps its low nine bits";
    EXPECT_EQ(field(header.uid, 8), "0000000");
    EXPECT_EQ(field(header.gid, 8), "0000000");
    // Size 5 becomes eleven octal digits in the 12-byte field.
    EXPECT_EQ(field(header.size, 12), "00000000005");
    EXPECT_EQ(field(header.mtime, 12), "00000000000");
    EXPECT_EQ(header.typeflag, '0');
    EXPECT_EQ(std::string(header.magic, 6), std::string("ustar\0", 6));
    EXPECT_EQ(std::string(header.version, 2), "00");
    EXPECT_EQ(field(header.uname, 32), "user");
    EXPECT_EQ(field(header.gname, 32), "group");

    // The checksum: all bytes summed with the field blank, 7 octal digits and a NUL.
    const std::string written = field(header.chksum, 8);
    ASSERT_EQ(written.size(), 7u);
    EXPECT_EQ(header.chksum[7], '\0');
    // The ustar checksum is taken with its own field as eight spaces, so the field is blanked
    // before the bytes are summed.
    std::memset(header.chksum, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < sizeof(header); ++i)
        sum += reinterpret_cast<const unsigned char*>(&header)[i];
    EXPECT_EQ(std::stoul(written, nullptr, 8), sum);
}

TEST(TarWriter, AnEmptyArchiveIsTheEndOfArchiveBlocks)
{
    TempDir dir;
    {
        TarWriter writer(dir / "empty.tar.gz");
    }
    // Destroying the writer without finish still writes the two end blocks.
    EXPECT_EQ(gunzip(dir / "empty.tar.gz"), kFooter);
}

TEST(TarWriter, MembersArePaddedToWholeRecords)
{
    kiv_test::initTestLogger();
    const struct {
        size_t size;
        size_t padding;
    } cases[] = {{1000, 24}, {1024, 0}, {1, 511}, {0, 0}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string data(c.size, 'd');
        std::ofstream(dir / "m.log", std::ios::binary) << data;
        {
            TarWriter writer(dir / "a.tar.gz");
            ASSERT_TRUE(writer.addFile(dir / "m.log"));
            writer.finish();
        }
        const auto tar = gunzip(dir / "a.tar.gz");
        // A header block, then the data, then padding, then the footer; for 1000 bytes that is 512
        // + 1000 + 24 + 1024 = 2560.
        ASSERT_EQ(tar.size(), 512 + c.size + c.padding + kFooter.size()) << c.size;
        EXPECT_EQ(std::string(tar.begin() + 512, tar.begin() + 512 + static_cast<ptrdiff_t>(c.size)), data);
        // Padding and footer alike must be zero.
        EXPECT_TRUE(std::all_of(tar.begin() + 512 + static_cast<ptrdiff_t>(c.size), tar.end(),
                                [](uint8_t b) { return b == 0; }));
    }
}

// Files whose size changes between status and copy: /proc reports 0 bytes
// for a file with content (it "grew"), sysfs reports 4096 for a few bytes
// (it "shrank"). Each member holds exactly the recorded size.
TEST(TarWriter, AMemberHoldsExactlyTheSizeItsHeaderRecords)
{
    kiv_test::initTestLogger();
    struct stat status {};
    const std::string shrinking = "/sys/devices/system/cpu/online";
    // The test needs a sysfs file that reports 4096 bytes but holds fewer; without one it is
    // skipped.
    if (stat(shrinking.c_str(), &status) != 0 || status.st_size != 4096)
        GTEST_SKIP() << "no sysfs file to stand for a shrinking file";
    const std::string content = readFile(shrinking);

    TempDir dir;
    {
        TarWriter writer(dir / "a.tar.gz");
        // /proc reports size 0, so this member gets a header and no data, and the second header
        // follows at offset 512.
        ASSERT_TRUE(writer.addFile("/proc/self/status"));
        ASSERT_TRUE(writer.addFile(shrinking));
    }
    const auto tar = gunzip(dir / "a.tar.gz");
    // The size is two headers, 4096 data bytes for the sysfs file, and the footer; the /proc
    // file's real content adds nothing.
    ASSERT_EQ(tar.size(), 512 + 512 + 4096 + kFooter.size());
    const auto* second = reinterpret_cast<const TarWriter::TarHeader*>(tar.data() + 512);
    EXPECT_EQ(field(second->name, 100), "online");
    // 4096 in octal is 10000.
    EXPECT_EQ(field(second->size, 12), "00000010000");
    const auto data = tar.begin() + 1024;
    EXPECT_EQ(std::string(data, data + static_cast<ptrdiff_t>(content.size())), content);
    // The short sysfs content is zero-filled up to its recorded 4096 bytes, and the footer
    // follows.
    EXPECT_TRUE(std::all_of(data + static_cast<ptrdiff_t>(content.size()), tar.end(), [](uint8_t b) { return b == 0; }));
}

TEST(TarWriter, GnuTarAndPythonReadTheArchive)
{
    kiv_test::initTestLogger();
    TempDir dir;
    // 70000 bytes span several 8 KiB reads, and the i*7 byte pattern shows a dropped or reordered
    // chunk.
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    std::ofstream(dir / "big.log", std::ios::binary) << big;
    std::ofstream(dir / "small.log") << "one line\n";
    // A fixed mtime that extraction must restore, which checks the header's mtime field.
    const utimbuf times{1715900000, 1715900000};
    utime((dir / "small.log").c_str(), &times);
    {
        TarWriter writer(dir / "a.tar.gz");
        writer.addFile(dir / "big.log");
        writer.addFile(dir / "small.log");
    }

    mkdir((dir / "gnu").c_str(), 0755);
    // system returns 0 only when tar exits successfully.
    ASSERT_EQ(system(("tar -xzf " + dir / "a.tar.gz" + " -C " + dir / "gnu").c_str()), 0);
    EXPECT_EQ(readFile(dir / "gnu/big.log"), big);
    EXPECT_EQ(readFile(dir / "gnu/small.log"), "one line\n");
    struct stat status {};
    stat((dir / "gnu/small.log").c_str(), &status);
    EXPECT_EQ(status.st_mtime, 1715900000);

    // Python must see base names only, the exact sizes, and mode 0644 for both members.
    const std::string python = "python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1]); "
                               "sys.exit(0 if [(m.name, m.size, m.mode) for m in t.getmembers()] == "
                               "[('big.log', 70000, 0o644), ('small.log', 9, 0o644)] else 1)\" " +
                               dir / "a.tar.gz";
    EXPECT_EQ(system(python.c_str()), 0);
}

TEST(TarWriter, AnArchiveThatCannotBeCreatedRaises)
{
    try {
        TarWriter writer("/nonexistent-dir/a.tar.gz");
        FAIL();
    } catch (const std::runtime_error& error) {
        // FAIL is reached only if the constructor did not throw.
        EXPECT_STREQ(error.what(), "Failed to open gzip output file");
    }
}

} // namespace
