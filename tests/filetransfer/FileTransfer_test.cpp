/*
 * Drives a FileTransfer service over real sockets and checks what reaches the client, the disk and
 * the log. Each test starts a service on a free port (0), with the program path inside a fresh
 * temporary directory. Clients speak ProxyFileTransferProtocol in one of two ways. An upload sends
 * a header built by uploadHeader, gets a two-byte reply, then sends the data and reads a second
 * verdict. A log request sends a single SendLogs byte, gets an archive header it must acknowledge,
 * and then receives a gzip tar. Helpers list directories, hash bytes and unpack archives, so
 * results are compared byte for byte; tests that need a private tmpfs or a network namespace skip
 * when one cannot be made.
 */
#include "filetransfer/FileTransfer.h"

#include <dirent.h>
#include <functional>
#include <unistd.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include "filetransfer/MD5.h"
#include "filetransfer/ProxyFileTransferProtocol.h"
#include "tests/support/TempDir.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/PrivateTmpfs.h"
#include "tests/support/Files.h"

using namespace kiv_proxy;
using namespace std::chrono_literals;
using Protocol = ProxyFileTransferProtocol;

namespace {

// The two replies the service gives: kAck accepts a header or confirms an upload, kNak refuses it.
// Tests compare whole reply sequences against these pairs.
const std::vector<uint8_t> kAck = {0xFE, 0x06};
const std::vector<uint8_t> kNak = {0xFE, 0x15};

// Repeatable content in which neighbouring bytes differ. Values wrap modulo 256: i = 1 gives 13,
// and i = 256 gives 256*13 + 1 = 3329, stored as 1.
std::vector<uint8_t> bytesOf(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + i / 256);
    return bytes;
}

// Hex digest as the MD5 functor returns it. It serves as the digest a header claims and as the
// reference for checking archives.
std::string md5Of(const std::vector<uint8_t>& bytes) { return hashlib::MD5()(bytes.data(), bytes.size()); }

std::vector<uint8_t> uploadHeader(const std::string& name, size_t size, const std::string& md5)
{
    // The buffer is 38 bytes plus the name, the room Protocol::pack is given. The size is narrowed
    // to 32 bits, so announced sizes here stay below 4 GiB.
    std::vector<uint8_t> header(38 + name.size());
    Protocol::pack(header.data(), header.size(), {Protocol::ReceiveFile, static_cast<uint32_t>(size), md5, name});
    return header;
}

using kiv_test::readFile;

// Sorted names in a directory, including . and .., so a test can compare a whole listing and catch
// any leftover or stray file.
std::vector<std::string> entries(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    while (const dirent* entry = readdir(dir))
        names.emplace_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// (name, content) of each member of a .tar.gz held in memory.
std::vector<std::pair<std::string, std::string>> tarMembers(const std::vector<uint8_t>& archive)
{
    // Inflates into a fixed 1 MiB buffer, so archives checked here must unpack to at most that.
    // The buffer is then cut to the bytes actually produced.
    std::vector<uint8_t> tar(1 << 20);
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip wrapper rather than a raw zlib stream.
    inflateInit2(&stream, 16 + MAX_WBITS);
    stream.next_in = const_cast<Bytef*>(archive.data());
    stream.avail_in = static_cast<uInt>(archive.size());
    stream.next_out = tar.data();
    stream.avail_out = static_cast<uInt>(tar.size());
    // A single Z_FINISH call reaches Z_STREAM_END only if the whole stream fits the output buffer.
    // Any other result fails the test, but parsing goes on with what came out.
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    tar.resize(stream.total_out);
    inflateEnd(&stream);

    std::vector<std::pair<std::string, std::string>> members;
    // Walks 512-byte tar headers. It stops at the first block starting with a zero byte (the
    // end-of-archive padding) or when no full header is left.
    for (size_t at = 0; at + 512 <= tar.size() && tar[at] != 0;) {
        const char* header = reinterpret_cast<const char*>(&tar[at]);
        // The size field is 11 octal digits at offset 124. The name is read from the first 100
        // bytes, cut at the first NUL.
        const size_t size = std::stoul(std::string(header + 124, 11), nullptr, 8);
        members.emplace_back(std::string(header, strnlen(header, 100)), std::string(header + 512, size));
        // Member data is padded to whole 512-byte blocks: a 5-byte member advances 512 + 512 =
        // 1024 bytes, and a 1024-byte one advances 512 + 1024.
        at += 512 + (size + 511) / 512 * 512;
    }
    return members;
}

// Fixture that starts one service per test on a loopback port. The program path lies in a fresh
// temporary directory, and logs come from its logs subdirectory.
class FileTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The logs directory is made before run, so log requests in these tests find an existing,
        // empty directory.
        mkdir(logsDir().c_str(), 0755);
        service.setLogsDirPath(logsDir() + "/");
        // Port 0 lets the system choose; getPort then reports the port actually bound.
        ASSERT_TRUE(service.run(dir / "kiv_proxy", "127.0.0.1", 0));
    }

    std::string logsDir() const { return dir / "logs"; }

    // Sends a header and, once accepted, the data; returns both confirmations.
    std::vector<uint8_t> upload(const std::string& name, const std::vector<uint8_t>& data, const std::string& md5)
    {
        LoopbackClient client(service.getPort());
        client.send(uploadHeader(name, data.size(), md5));
        std::vector<uint8_t> replies = client.receive(2);
        // A refused header means the data is never sent, so a refused upload returns only the two
        // refusal bytes. An accepted one returns four: the header reply, then the verdict.
        if (replies != kAck)
            return replies;
        client.send(data);
        // Reads until the service closes, so anything sent after the verdict would also show up in
        // the comparison.
        const auto verdict = client.receiveUntilClosed();
        replies.insert(replies.end(), verdict.begin(), verdict.end());
        return replies;
    }

    // Declaration order matters. The capture exists before the service starts, so start-up lines
    // are caught. The directory is made before the service and outlives it, since members are
    // destroyed in reverse order.
    kiv_test::LogCapture log;
    TempDir dir;
    FileTransfer service;
};

TEST_F(FileTransferTest, AnUnknownFirstByteGetsNoReply)
{
    LoopbackClient client(service.getPort());
    // The first byte, 0x23, is not one the test treats as an operation; the service must close
    // without writing a single byte.
    client.send(std::string("\x23hello", 6));
    EXPECT_TRUE(client.receiveUntilClosed().empty());
    EXPECT_TRUE(client.peerClosed());
}

TEST_F(FileTransferTest, AnUploadIsConfirmedOnlyWhenItsDigestMatches)
{
    const auto data = bytesOf(10000);
    const struct {
        std::string name;
        std::vector<uint8_t> data;
        std::string md5;
        std::vector<uint8_t> replies;
        std::string savedAs;
    } cases[] = {
        {"good.bin", data, md5Of(data), {0xFE, 0x06, 0xFE, 0x06}, "good.bin"},
        {"upper.bin", data, [&] {
             // The same digest, in upper case. The service compares the text as sent, so this
             // upload is refused after its data and kept only as a .part file.
             std::string upper = md5Of(data);
             std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
             return upper;
         }(), {0xFE, 0x06, 0xFE, 0x15}, "upper.bin.part"},
        {"empty.bin", {}, md5Of({}), {0xFE, 0x06, 0xFE, 0x06}, "empty.bin"},
    };
    // All three uploads run against one service and one directory, so the listing afterwards
    // checks that each left exactly its own file.
    for (const auto& c : cases) {
        EXPECT_EQ(upload(c.name, c.data, c.md5), c.replies) << c.name;
        EXPECT_EQ(readFile(dir / c.savedAs), std::string(c.data.begin(), c.data.end())) << c.name;
    }
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".", "..", "empty.bin", "good.bin", "logs",
                                                             "upper.bin.part"}))
        << "a temporary file is left, or the broken upload took its name";
    // Only the upper-case case fails its digest, hence exactly one error line.
    EXPECT_EQ(log.count(spdlog::level::err, "[File Transfer] MD5 hash sum is not match"), 1u);
}

TEST_F(FileTransferTest, ForbiddenNamesAreRefusedBeforeAnythingIsWritten)
{
    const auto data = bytesOf(100);
    // Taken before any attempt, so the final listing proves that no refused name created anything,
    // not even a temporary file.
    const auto before = entries(dir.path());
    const struct {
        std::string name;
        std::string logged;
    } cases[] = {
        // leaving the directory
        {"../escaped", "../escaped"},
        {"sub/x", "sub/x"},
        {"..", ".."},
        {"", ""},
        {"/tmp/x", "/tmp/x"},
        {".", "."},
        // the program and its configuration
        {"kiv_proxy", "kiv_proxy"},
        {"ProxyConfig.ini", "ProxyConfig.ini"},
        // control bytes, shown escaped so that they cannot forge log lines
        {"a\nb", "a\\x0Ab"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"esc\x1B[2J", "esc\\x1B[2J"},
        {"del\x7F", "del\\x7F"},
    };
    for (const auto& c : cases) {
        // The refusal comes at the header stage: the data is never sent, and the whole reply is
        // the refusal pair.
        EXPECT_EQ(upload(c.name, data, md5Of(data)), kNak) << c.logged;
        EXPECT_EQ(log.count(spdlog::level::err, "[File Transfer] Refused file name '" + c.logged + "'"), 1u)
            << c.logged;
    }
    EXPECT_EQ(entries(dir.path()), before);
    // The escape attempt must not have produced a file one level above the directory either.
    EXPECT_FALSE(std::ifstream(dir.path() + "/../escaped").good());
}

TEST_F(FileTransferTest, ABrokenUploadLeavesThePreviousFileAndIsKeptAsPart)
{
    const auto data = bytesOf(1000);
    const struct {
        const char* how;
        size_t sent;
        std::string md5;
        const char* logLine;
    } cases[] = {
        {"wrong digest", data.size(), md5Of(bytesOf(999)), "[File Transfer] MD5 hash sum is not match"},
        {"client left", 100, md5Of(data), "[File Transfer] Read error"},
    };
    // Both cases reuse the same names. The previous content is rewritten each round, and each
    // round's .part replaces the one before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::ofstream(dir / "app.cfg", std::ios::binary) << "previous";
        {
            LoopbackClient client(service.getPort());
            client.send(uploadHeader("app.cfg", data.size(), c.md5));
            ASSERT_EQ(client.receive(2), kAck);
            // In the second case only 100 of the 1000 announced bytes go out before the client
            // closes. The service therefore hits a read error rather than a digest check.
            client.send(data.data(), c.sent);
            // Only a complete upload gets a verdict; a client that left reads nothing more.
            if (c.sent == data.size()) {
                EXPECT_EQ(client.receiveUntilClosed(), kNak);
            }
        }
        // waitFor, since the service may log after the client has already gone.
        EXPECT_TRUE(log.waitFor(spdlog::level::err, c.logLine));
        EXPECT_EQ(readFile(dir / "app.cfg"), "previous");
        // The bytes received so far, all 1000 or the first 100, are kept under the .part name
        // while app.cfg keeps its previous content.
        EXPECT_EQ(readFile(dir / "app.cfg.part"), std::string(data.begin(), data.begin() + c.sent));
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".", "..", "app.cfg", "app.cfg.part", "logs"}));
    }
}

TEST(FileTransfer, AnUploadLargerThanTheFreeSpaceLessTheReserveIsRefused)
{
    kiv_test::LogCapture log;
    TempDir dir;
    constexpr size_t kMiB = 1024 * 1024;
    const kiv_test::PrivateTmpfs disk(dir.path(), 72 * kMiB); // 64 MiB stay free: room for 8
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a private tmpfs";
    chmod(dir.path().c_str(), 0700); // a new tmpfs is world-writable
    FileTransfer service;
    ASSERT_TRUE(service.run(dir / "kiv_proxy", "127.0.0.1", 0));
    // The refusal is tried first. The accepted case may leave a file behind, and the empty listing
    // checked after a refusal would then fail. The boundary is exact: 8 MiB fits, and one byte
    // more (8388609) is refused.
    const struct {
        size_t size;
        std::vector<uint8_t> reply;
    } cases[] = {
        {8 * kMiB + 1, kNak},
        {8 * kMiB, kAck},
    };
    for (const auto& c : cases) {
        LoopbackClient client(service.getPort());
        // Only the announced size matters here; the reply to the header decides, and no data is
        // ever sent.
        client.send(uploadHeader("big.bin", c.size, md5Of({})));
        EXPECT_EQ(client.receive(2), c.reply) << c.size;
        if (c.reply == kNak) {
            EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".", ".."}));
        }
    }
    EXPECT_EQ(log.count(spdlog::level::err, "[File Transfer] Refused file 'big.bin': 8388609 bytes do not fit on the disk"),
              1u);
}

// Inside a namespace of the test's own: 192.0.2.2 is another machine to a
// service listening on all addresses and reached at 192.0.2.1. Its logs
// directory holds one log.
class FileTransferBetweenMachines : public ::testing::Test {
protected:
    using Net = kiv_test::NetworkNamespace;

    void SetUp() override
    {
        if (!net.ready())
            GTEST_SKIP() << "cannot make a network namespace";
        // One log in the logs directory, so an answered request has something to archive.
        std::ofstream(logs / "kivproxy_2024-05-01.log") << "a payment\n";
        service.setLogsDirPath(logs / "");
        // run is called inside the namespace, so the listening socket lives there. The lambda
        // drops run's result, hence the port check that follows.
        net.run([&] { service.run(dir / "kiv_proxy", "0.0.0.0", 0); });
        ASSERT_GT(service.getPort(), 0);
    }

    // net is declared first, so it is built before everything that uses the namespace and
    // destroyed after it.
    const Net net;
    kiv_test::LogCapture log;
    TempDir dir;
    TempDir logs;
    FileTransfer service;
};

TEST_F(FileTransferBetweenMachines, OnlyPeersOnThisMachineMayUpload)
{

    const auto data = bytesOf(100);
    const struct {
        std::string source;
        std::string destination;
        std::string name;
        std::vector<uint8_t> replies;
    } cases[] = {
        {Net::kOtherAddress, Net::kListenerAddress, "other.bin", {}},
        {Net::kListenerAddress, Net::kListenerAddress, "own.bin", {0xFE, 0x06, 0xFE, 0x06}},
        {"127.0.0.1", "127.0.0.1", "loopback.bin", {0xFE, 0x06, 0xFE, 0x06}},
    };
    // From the other address the connection must be dropped before any reply. From the listener's
    // own address or from loopback, the upload goes through.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const int descriptor = net.connect(c.source, c.destination, service.getPort());
        ASSERT_GE(descriptor, 0);
        auto client = LoopbackClient::adopt(descriptor);
        client.send(uploadHeader(c.name, data.size(), md5Of(data)));
        // A bounded wait. An empty result means nothing came within 2 s, and the data is then not
        // sent.
        auto replies = client.receive(2, 2s);
        if (!replies.empty()) {
            client.send(data);
            const auto verdict = client.receiveUntilClosed(2s);
            replies.insert(replies.end(), verdict.begin(), verdict.end());
        }
        EXPECT_EQ(replies, c.replies);
        if (c.replies.empty()) {
            EXPECT_TRUE(client.peerClosed()) << "not closed at once";
        }
    }
    // Only the two local uploads are on disk; other.bin was never written.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".", "..", "loopback.bin", "own.bin"}));
    // One warning, for the single remote attempt.
    EXPECT_EQ(log.count(spdlog::level::warn, "[File Transfer]: refused connection from 192.0.2.2: not a local peer"),
              1u);
}

// The logs may hold payment traffic: another machine gets nothing of them,
// while a peer on this machine, at the same address, gets the archive.
TEST_F(FileTransferBetweenMachines, OnlyPeersOnThisMachineMayFetchTheLogs)
{

    // The header's size, not its content, tells an answered request from a refused one: a remote
    // peer must get zero bytes and a closed socket.
    const struct {
        std::string source;
        bool answered;
    } cases[] = {{Net::kOtherAddress, false}, {Net::kListenerAddress, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const int descriptor = net.connect(c.source, Net::kListenerAddress, service.getPort());
        ASSERT_GE(descriptor, 0);
        auto client = LoopbackClient::adopt(descriptor);
        client.send(std::vector<uint8_t>{Protocol::SendLogs});
        const auto header = client.receive(Protocol::kHeaderSize, 2s);
        EXPECT_EQ(header.size(), c.answered ? Protocol::kHeaderSize : 0u);
        if (!c.answered) {
            EXPECT_TRUE(client.peerClosed()) << "not closed at once";
        }
    }
}

// Adds, on top of the basic fixture, a log request helper and logs with chosen modification times.
class LogArchiveTransferTest : public FileTransferTest {
protected:
    // Sends a log request and answers the archive header with `reply`.
    // Returns the header and whatever follows it until the service closes.
    std::pair<Protocol::FileInfoData, std::vector<uint8_t>> requestLogs(const std::vector<uint8_t>& reply)
    {
        LoopbackClient client(service.getPort());
        client.send(std::vector<uint8_t>{Protocol::SendLogs});
        const auto header = client.receive(Protocol::kHeaderSize);
        Protocol::FileInfoData info;
        // A non-zero result from unpack fails the test, while the fields are still handed back for
        // later checks.
        EXPECT_EQ(Protocol::unpack(header.data(), header.size(), info), 0);
        // reply goes out only after the whole header has arrived, the order the service waits for.
        client.send(reply);
        return {info, client.receiveUntilClosed()};
    }

    void writeLog(const std::string& name, const std::string& content, time_t mtime)
    {
        std::ofstream(logsDir() + "/" + name, std::ios::binary) << content;
        // Setting both times lets tests order logs by age, whatever the order they were written
        // in.
        const utimbuf times{mtime, mtime};
        utime((logsDir() + "/" + name).c_str(), &times);
    }
};

TEST_F(LogArchiveTransferTest, TheArchiveHoldsTheSevenNewestLogsByteForByte)
{
    std::vector<std::pair<std::string, std::string>> newestFirst;
    // Days 9 down to 1 get modification times one day apart, with day 9 newest, and sizes of day *
    // 3000 bytes (27000 for day 9). The first seven written, days 9 to 3, are the expected
    // members, in that order.
    for (int day = 9; day >= 1; --day) {
        const std::string name = "kivproxy_2024-05-0" + std::to_string(day) + ".log";
        const auto bytes = bytesOf(static_cast<size_t>(day) * 3000);
        writeLog(name, std::string(bytes.begin(), bytes.end()), 1715000000 + day * 86400);
        if (newestFirst.size() < 7)
            newestFirst.emplace_back(name, std::string(bytes.begin(), bytes.end()));
    }
    // Newest of all but not named as a log, so it must not appear in the archive.
    writeLog("notes.txt", "not a log", 1800000000);

    const auto [info, archive] = requestLogs(kAck);
    EXPECT_EQ(info.operationNum, Protocol::SendLogs);
    // The header's size and digest must describe exactly the bytes that followed it.
    ASSERT_EQ(info.fileSize, archive.size());
    EXPECT_EQ(info.md5, md5Of(archive));
    EXPECT_EQ(tarMembers(archive), newestFirst);
    // The archive sent is also the file left beside the program.
    EXPECT_EQ(readFile(dir / "ProxyLogs.tar.gz"), std::string(archive.begin(), archive.end()));
}

TEST_F(LogArchiveTransferTest, LinksPlantedAsTheArchiveOrAMemberAreNotFollowed)
{
    TempDir elsewhere;
    std::ofstream(elsewhere / "secret") << "not a log";
    std::ofstream(elsewhere / "existing") << "someone else's";
    writeLog("a.log", "line\n", 1715000000);
    // A log that is a link into another directory. The service must skip it and say why, in both
    // rounds.
    ASSERT_EQ(symlink((elsewhere / "secret").c_str(), (logsDir() + "/evil.log").c_str()), 0);
    // In round planted the archive name points at a file that does not exist; in round existing it
    // points at one with content. Neither may be created or changed through the link.
    for (const std::string target : {"planted", "existing"}) {
        SCOPED_TRACE(target);
        // Removes the regular archive the previous round left, so the link takes its place for
        // this request.
        unlink((dir / "ProxyLogs.tar.gz").c_str());
        ASSERT_EQ(symlink((elsewhere / target).c_str(), (dir / "ProxyLogs.tar.gz").c_str()), 0);

        const auto [info, archive] = requestLogs(kAck);
        ASSERT_EQ(info.fileSize, archive.size());
        EXPECT_EQ(tarMembers(archive), (std::vector<std::pair<std::string, std::string>>{{"a.log", "line\n"}}));
        EXPECT_EQ(entries(elsewhere.path()), (std::vector<std::string>{".", "..", "existing", "secret"}));
        EXPECT_EQ(readFile(elsewhere / "existing"), "someone else's");
        struct stat status {};
        ASSERT_EQ(lstat((dir / "ProxyLogs.tar.gz").c_str(), &status), 0);
        // lstat rather than stat, so the check sees the archive path itself: a regular file has
        // replaced the link.
        EXPECT_TRUE(S_ISREG(status.st_mode));
    }
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".", "..", "ProxyLogs.tar.gz", "logs"}));
    // One line for evil.log per request, and there are two requests.
    EXPECT_EQ(log.countContaining("/evil.log: a symbolic link"), 2u);
}

TEST_F(LogArchiveTransferTest, WithoutLogsTheArchiveIsStillSent)
{
    const auto [info, archive] = requestLogs(kAck);
    ASSERT_EQ(info.fileSize, archive.size());
    // An empty logs directory still yields a valid gzip tar with no members, with a header
    // matching it.
    EXPECT_TRUE(tarMembers(archive).empty());
}

TEST_F(LogArchiveTransferTest, ARefusalOrABadReplyEndsTheJobWithoutTheArchive)
{
    writeLog("a.log", "line\n", 1715000000);
    const struct {
        std::vector<uint8_t> reply;
        const char* logLine;
    } cases[] = {
        {{0x00, 0x06}, "[File Transfer] Bad data send"},
        {kNak, "[File Transfer] Log archive refused"},
    };
    // The first reply has a wrong first byte; the second is the refusal pair. In both cases the
    // service closes without sending the archive, though the header announced a non-empty one.
    for (const auto& c : cases) {
        const auto [info, rest] = requestLogs(c.reply);
        EXPECT_GT(info.fileSize, 0u);
        EXPECT_TRUE(rest.empty());
        EXPECT_TRUE(log.waitFor(spdlog::level::err, c.logLine));
    }
}

TEST(FileTransfer, AnArchiveThatCannotBeCreatedEndsOnlyThatJob)
{
    kiv_test::LogCapture log;
    TempDir dir;
    FileTransfer service;
    // The program's directory does not exist, yet run succeeds; only log requests, which use that
    // directory, fail.
    ASSERT_TRUE(service.run(dir / "missing/kiv_proxy", "127.0.0.1", 0));
    // Two requests show that a failed archive ends only its own job and the service keeps
    // answering.
    for (int attempt = 0; attempt < 2; ++attempt) {
        LoopbackClient client(service.getPort());
        client.send(std::vector<uint8_t>{Protocol::SendLogs});
        // With no archive header, the client gets the refusal pair straight away and then the
        // close.
        EXPECT_EQ(client.receiveUntilClosed(), kNak);
        EXPECT_TRUE(client.peerClosed());
    }
    // Both failures log the same line naming the missing directory, hence a count of 2.
    EXPECT_TRUE(log.waitFor(spdlog::level::err,
                            "[File Transfer] Log archive refused: directory '" + dir / "missing" +
                                "' is unsafe (cannot be examined: No such file or directory)",
                            2));
}

TEST(FileTransfer, AClientThatStopsReadingTheArchiveIsGivenUpForTheNextOne)
{
    kiv_test::LogCapture log;
    TempDir dir;
    // Random bytes do not compress: the archive is larger than every socket buffer.
    mkdir((dir / "logs").c_str(), 0755);
    // A fixed pseudo-random sequence, so the content does not compress and the test is repeatable.
    std::string noise(6 * 1024 * 1024, '\0');
    uint64_t state = 88172645463325252u;
    for (char& byte : noise) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        byte = static_cast<char>(state);
    }
    std::ofstream(dir / "logs/kivproxy_2024-05-01.log", std::ios::binary) << noise;
    // The single argument sets the idle limit to 300 ms, which bounds how long the blocked write
    // is waited on.
    FileTransfer service(300ms);
    service.setLogsDirPath(dir / "logs");
    ASSERT_TRUE(service.run(dir / "kiv_proxy", "127.0.0.1", 0));

    // A small receive window, so that what it does not read stays with the service.
    const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    // SO_RCVBUF is set before connect, because the receive window is agreed during the handshake.
    const int window = 4096;
    ASSERT_EQ(setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window)), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(service.getPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    auto stalled = LoopbackClient::adopt(descriptor);
    stalled.send(std::vector<uint8_t>{Protocol::SendLogs});
    // The header arrives in full. The ack that follows releases the archive, which this client
    // never reads.
    ASSERT_EQ(stalled.receive(Protocol::kHeaderSize, 30s).size(), Protocol::kHeaderSize);
    stalled.send(kAck);

    LoopbackClient next(service.getPort());
    // A zero-byte upload needs no data, so both replies can arrive with no further send.
    next.send(uploadHeader("next.bin", 0, md5Of({})));
    EXPECT_EQ(next.receiveUntilClosed(20s), (std::vector<uint8_t>{0xFE, 0x06, 0xFE, 0x06}));
    // The stalled transfer is ended with a write error.
    EXPECT_TRUE(log.waitFor(spdlog::level::err, "[File Transfer] Error while writing file"));
}

// Backdates both times by age from now, for the tests on start-up clean-up of old files.
void setAge(const std::string& path, std::chrono::seconds age)
{
    const time_t when = time(nullptr) - static_cast<time_t>(age.count());
    const utimbuf times{when, when};
    utime(path.c_str(), &times);
}

// A file of `size` bytes that takes no room on the disk.
void sparseFile(const std::string& path, off_t size)
{
    // Creates the file empty; truncate then extends it with a hole, so its length counts but no
    // blocks are used.
    std::ofstream{path};
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

TEST_F(FileTransferTest, ASilentConnectionDoesNotHoldUpTheNextOne)
{
    // Connected but never sending; the upload on a second connection must still complete.
    LoopbackClient silent(service.getPort());
    const auto data = bytesOf(100);
    EXPECT_EQ(upload("next.bin", data, md5Of(data)), (std::vector<uint8_t>{0xFE, 0x06, 0xFE, 0x06}));
}

TEST_F(FileTransferTest, AConnectionBeyondTheLimitIsClosedWithALine)
{
    // Fills every allowed connection with clients that never send, kept open in the vector until
    // the test ends.
    std::vector<LoopbackClient> silent;
    for (size_t i = 0; i < FileTransfer::kMaxConnections; ++i)
        silent.emplace_back(service.getPort());
    LoopbackClient beyond(service.getPort());
    beyond.send(std::vector<uint8_t>{Protocol::SendLogs});
    // The extra client is closed without a byte, even though it sent a valid request.
    EXPECT_TRUE(beyond.receiveUntilClosed().empty());
    EXPECT_TRUE(beyond.peerClosed());
    // The expected line gives the limit reached as 4 connections.
    EXPECT_TRUE(log.waitFor(spdlog::level::warn,
                            "[File Transfer]: refused connection from 127.0.0.1: 4 connections served already"));
}

// The client sends nothing: whichever limit is shorter gives it up.
TEST(FileTransfer, AConnectionIsGivenUpAtItsIdleLimitOrItsDeadline)
{
    const struct {
        std::chrono::milliseconds idle;
        std::chrono::milliseconds deadline;
        const char* reason;
    } cases[] = {
        {300ms, 60s, "no byte for 300 ms"},
        {60s, 300ms, "not done within 300 ms"},
    };
    // A fresh service per case, with one limit at 300 ms and the other at 60 s. Only the short
    // limit can end the connection, and the log says which one did.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        kiv_test::LogCapture log;
        TempDir dir;
        FileTransfer service(c.idle, c.deadline);
        ASSERT_TRUE(service.run(dir / "kiv_proxy", "127.0.0.1", 0));
        LoopbackClient client(service.getPort());
        // 30 s is only an upper bound on the wait; the close is expected after about 300 ms.
        EXPECT_TRUE(client.receiveUntilClosed(30s).empty());
        EXPECT_TRUE(client.peerClosed());
        EXPECT_TRUE(log.waitFor(spdlog::level::warn,
                                std::string("[File Transfer] Connection from 127.0.0.1 given up: ") + c.reason));
    }
}

TEST_F(FileTransferTest, AnUploadPastACapIsRefusedBeforeItsDataIsWritten)
{
    // Each case starts from the directory the one before left.
    const auto ten = bytesOf(10);
    const auto eleven = bytesOf(11);
    const struct {
        const char* cap;
        std::function<void()> fill;
        std::string name;
        std::vector<uint8_t> data;
        std::string refusal; // empty: accepted
    } cases[] = {
        {"count", [&] {
             // Creates kMaxUploadFiles empty files, the most the directory may hold, so a new name
             // is one too many.
             for (size_t i = 0; i < FileTransfer::kMaxUploadFiles; ++i)
                 std::ofstream(dir / ("f" + std::to_string(i)));
         }, "new.bin", ten, "100 files in the upload directory already, at most 100"},
        {"count, replacing a file", [] {}, "f0", ten, ""},
        {"size", [&] {
             // Clears the count case's files, f0 included, so only bytes decide the following
             // cases.
             for (size_t i = 0; i < FileTransfer::kMaxUploadFiles; ++i)
                 unlink((dir / ("f" + std::to_string(i))).c_str());
             // Sparse files reach the cap without using disk. Cap - 10 bytes plus 11 more is one
             // byte over (268435457); plus 10 more lands exactly on the cap.
             sparseFile(dir / "big", static_cast<off_t>(FileTransfer::kMaxUploadBytes) - 10);
             // The service's own files beside it do not count.
             sparseFile(dir / "kiv_proxy", static_cast<off_t>(FileTransfer::kMaxUploadBytes));
             sparseFile(dir / "ProxyLogs.tar.gz", static_cast<off_t>(FileTransfer::kMaxUploadBytes));
         }, "new.bin", eleven, "268435457 bytes in the upload directory with it, at most 268435456"},
        {"size, at the cap", [] {}, "new.bin", ten, ""},
    };
    // Cases run in order on one directory. After the 100 files, replacing f0 is accepted because
    // the count does not grow; the two size cases then share the sparse files.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        c.fill();
        // The listing is taken before the upload, so a refusal can be shown to leave no trace, not
        // even a temporary file.
        const auto before = entries(dir.path());
        const auto replies = upload(c.name, c.data, md5Of(c.data));
        if (c.refusal.empty()) {
            EXPECT_EQ(replies, (std::vector<uint8_t>{0xFE, 0x06, 0xFE, 0x06}));
            EXPECT_EQ(readFile(dir / c.name), std::string(c.data.begin(), c.data.end()));
        } else {
            EXPECT_EQ(replies, kNak);
            EXPECT_EQ(entries(dir.path()), before) << "something of it stayed";
            EXPECT_EQ(log.count(spdlog::level::err, "[File Transfer] Refused file '" + c.name + "': " + c.refusal), 1u);
        }
    }
}

// A directory of its own for the archive, which uploads share (the service's
// state directory): the archive there is the service's file, not an upload.
class ArchiveDirectoryTest : public LogArchiveTransferTest {
protected:
    // The setters must come before the base SetUp, since that is where run is called.
    void SetUp() override
    {
        // 0700, since the service refuses a group-writable directory.
        mkdir(state().c_str(), 0700);
        service.setUploadDirectory(state());
        service.setArchiveDirectory(state());
        LogArchiveTransferTest::SetUp();
    }
    std::string state() const { return dir / "state"; }
};

TEST_F(ArchiveDirectoryTest, TheArchiveIsMadeThereAndCountsInNoUploadCap)
{
    writeLog("a.log", "line\n", 1715000000);
    const auto [info, archive] = requestLogs(kAck);
    ASSERT_EQ(info.fileSize, archive.size());
    EXPECT_EQ(readFile(state() + "/ProxyLogs.tar.gz"), std::string(archive.begin(), archive.end()));
    // Nothing of the archive is beside the program: the top directory holds only logs and state.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".", "..", "logs", "state"}));

    // The archive is grown to the whole upload cap, sparsely. An upload in the same directory is
    // still accepted, so the archive counts toward no cap.
    sparseFile(state() + "/ProxyLogs.tar.gz", static_cast<off_t>(FileTransfer::kMaxUploadBytes));
    const auto data = bytesOf(10);
    EXPECT_EQ(upload("new.bin", data, md5Of(data)), (std::vector<uint8_t>{0xFE, 0x06, 0xFE, 0x06}));
}

TEST(FileTransfer, BrokenUploadsOlderThanADayAreRemovedAtTheStart)
{
    kiv_test::LogCapture log;
    TempDir dir;
    const struct {
        std::string name;
        std::chrono::hours age;
        bool kept;
    } cases[] = {
        {"old.bin.part", 25h, false},
        {".crashed.bin.Ab12Cd.part", 48h, false}, // an upload's temporary file
        {"fresh.bin.part", 23h, true},
        {"old.bin", 48h, true},
    };
    // Files are made and backdated before the service exists, since the clean-up happens when run
    // starts.
    for (const auto& c : cases) {
        std::ofstream(dir / c.name) << "x";
        setAge(dir / c.name, c.age);
    }
    FileTransfer service;
    ASSERT_TRUE(service.run(dir / "kiv_proxy", "127.0.0.1", 0));
    for (const auto& c : cases) {
        // Only .part files older than a day are removed: the 25 h and 48 h ones go, the 23 h one
        // stays, and an old file without .part stays whatever its age.
        EXPECT_EQ(access((dir / c.name).c_str(), F_OK) == 0, c.kept) << c.name;
        EXPECT_EQ(log.count(spdlog::level::info,
                            "[File Transfer] Removed the broken upload '" + c.name + "': older than a day"),
                  c.kept ? 0u : 1u)
            << c.name;
    }
}

TEST_F(FileTransferTest, AnUploadReplacesALinkPlantedAsItsTargetWithoutFollowingIt)
{
    TempDir elsewhere;
    std::ofstream(elsewhere / "victim") << "keep";
    // target.bin is a link to a file in another directory before the upload.
    ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (dir / "target.bin").c_str()), 0);
    const auto data = bytesOf(100);
    EXPECT_EQ(upload("target.bin", data, md5Of(data)), (std::vector<uint8_t>{0xFE, 0x06, 0xFE, 0x06}));
    // The link's target keeps its content, and the name now holds a regular file with the upload.
    EXPECT_EQ(readFile(elsewhere / "victim"), "keep");
    struct stat status {};
    ASSERT_EQ(lstat((dir / "target.bin").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(readFile(dir / "target.bin"), std::string(data.begin(), data.end()));
}

// A directory others may write, or a link standing for one, lets them plant
// links or swap files there: the function that writes there is refused.
TEST(FileTransfer, UnsafeDirectoriesAreRefusedWithTheirReason)
{
    const auto data = bytesOf(10);
    const struct {
        const char* what;
        mode_t programDirMode;
        bool uploadDirIsLink;
        bool upload; // else a log request
        mode_t archiveDirMode; // 0: none set, the program's
        std::string line;
    } cases[] = {
        {"group-writable upload directory", 0700, false, true, 0,
         "[File Transfer] Refused file 'a.bin': upload directory '{uploads}' is unsafe (group-writable)"},
        {"upload directory that is a link", 0700, true, true, 0,
         "[File Transfer] Refused file 'a.bin': upload directory '{uploads}' is unsafe (a symbolic link)"},
        {"group-writable program directory", 0770, false, false, 0,
         "[File Transfer] Log archive refused: directory '{program}' is unsafe (group-writable)"},
        {"group-writable archive directory", 0700, false, false, 0770,
         "[File Transfer] Log archive refused: directory '{archives}' is unsafe (group-writable)"},
    };
    // Each case builds its own directories and service. The program and upload directories are
    // 0700 unless the case widens them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kiv_test::LogCapture log;
        TempDir dir;
        TempDir safe;
        const std::string program = dir / "program";
        const std::string uploads = dir / "uploads";
        const std::string archives = dir / "archives";
        mkdir(program.c_str(), 0700);
        chmod(program.c_str(), c.programDirMode);
        // The link points at another temporary directory, so the refusal comes from the link
        // itself.
        if (c.uploadDirIsLink) {
            ASSERT_EQ(symlink(safe.path().c_str(), uploads.c_str()), 0);
        } else {
            mkdir(uploads.c_str(), 0700);
            // 0770 only in upload cases, so the log cases fail only for the directory they name.
            chmod(uploads.c_str(), c.upload ? 0770 : 0700);
        }
        FileTransfer service;
        service.setUploadDirectory(uploads);
        // Without an archive directory the archive goes beside the program, so that directory is
        // the one judged.
        if (c.archiveDirMode != 0) {
            mkdir(archives.c_str(), 0700);
            chmod(archives.c_str(), c.archiveDirMode);
            service.setArchiveDirectory(archives);
        }
        ASSERT_TRUE(service.run(program + "/kiv_proxy", "127.0.0.1", 0));
        LoopbackClient client(service.getPort());
        client.send(c.upload ? uploadHeader("a.bin", data.size(), md5Of(data)) : std::vector<uint8_t>{Protocol::SendLogs});
        EXPECT_EQ(client.receiveUntilClosed(), kNak);
        // Puts the real paths in place of the markers in the expected line.
        std::string line = c.line;
        for (const auto& [marker, path] : {std::pair<std::string, std::string>{"{uploads}", uploads}, {"{program}", program},
                                           {"{archives}", archives}})
            if (const size_t at = line.find(marker); at != std::string::npos)
                line.replace(at, marker.size(), path);
        EXPECT_TRUE(log.waitFor(spdlog::level::err, line));
        // Nothing was written in any of the directories, nor through the link.
        EXPECT_EQ(entries(program), (std::vector<std::string>{".", ".."}));
        EXPECT_EQ(entries(safe.path()), (std::vector<std::string>{".", ".."}));
        if (c.archiveDirMode != 0) {
            EXPECT_EQ(entries(archives), (std::vector<std::string>{".", ".."}));
        }
    }
}

TEST_F(FileTransferTest, AnUnsafeUploadDirectoryIsSaidOnceAtTheStart)
{
    kiv_test::LogCapture startLog;
    const std::string shared = dir / "shared";
    mkdir(shared.c_str(), 0700);
    // 0775 makes it group-writable, the reason the line reports.
    chmod(shared.c_str(), 0775);
    FileTransfer other;
    other.setUploadDirectory(shared);
    ASSERT_TRUE(other.run(dir / "kiv_proxy", "127.0.0.1", 0));
    // The line is logged once, when run starts, before any upload is tried.
    EXPECT_EQ(startLog.count(spdlog::level::err, "[File Transfer] Upload directory '" + shared +
                                                     "' is unsafe (group-writable): uploads are refused"),
              1u);
}

TEST(FileTransfer, RunReportsAPortInUse)
{
    // No LogCapture here, so the logger is set up directly.
    kiv_test::initTestLogger();
    TempDir dir;
    FileTransfer first;
    ASSERT_TRUE(first.run(dir / "kiv_proxy", "127.0.0.1", 0));
    FileTransfer second;
    // The port the first service still holds, so run reports failure.
    EXPECT_FALSE(second.run(dir / "kiv_proxy", "127.0.0.1", first.getPort()));
    // A service already running refuses a second run.
    EXPECT_FALSE(first.run(dir / "kiv_proxy", "127.0.0.1", 0)) << "started twice";
}

} // namespace
