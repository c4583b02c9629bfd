// The services the terminal reaches on the point-of-sale computer, through
// host connections that the terminal simulator opens to 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/service/RunningService.h"
#include "tests/support/LogFileName.h"
#include "tests/support/LoopbackUdpServer.h"

namespace {

using namespace kiv_test;
using namespace terminal_sim;

// The command byte that follows the destination in a relay frame; the answer repeats the request's
// command.
constexpr uint8_t kRelayUdp = 1, kRelayIcmp = 2;
// Two-byte verdicts the service sends on the file transfer port; the tests also send kAccepted
// themselves to accept the log archive.
const Bytes kAccepted = {0xFE, 0x06};
const Bytes kRefused = {0xFE, 0x15};

// The directory part of KIV_PROXY_BIN, e.g. "/build/bin/kiv_proxy" gives "/build/bin"; a path
// without '/' comes back whole, since substr(0, npos) keeps everything.
std::string programDirectory()
{
    const std::string program = KIV_PROXY_BIN;
    return program.substr(0, program.rfind('/'));
}

// True for any entry stat can reach, directories included, not only regular files.
bool exists(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// Removes what the service writes for a test.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() { unlink(path.c_str()); }
};

// Standard output of a tool that must succeed.
std::string runTool(const std::vector<std::string>& argv)
{
    TempDir output;
    ChildProcess tool(argv, output.path());
    if (!tool.waitExit(20s) || tool.status() != 0)
        ADD_FAILURE() << argv[0] << " failed: " << tool.err();
    return tool.out();
}

// Splits on '\n' without an empty last entry for a trailing newline: "a\nb\n" gives {"a","b"},
// "a\n\nb" gives {"a","","b"}, and "" gives nothing.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// md5sum prints the hex digest, then the file name; the first 32 characters are the lowercase
// digest.
std::string md5sumOf(const Bytes& bytes)
{
    TempDir dir;
    std::ofstream(dir / "data", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
    return runTool({"/usr/bin/md5sum", dir / "data"}).substr(0, 32);
}

// Relay request and answer share this layout: length, source 10.1.2.3:4000
// (only logged), destination 127.0.0.1:port, command, body.
Bytes relayFrame(uint8_t command, uint16_t port, const Bytes& body)
{
    Bytes frame = {0, 0, 10, 1, 2, 3, 0x0F, 0xA0, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port), command};
    frame.insert(frame.end(), body.begin(), body.end());
    // The length counts everything after its own two bytes: an empty body makes a 15-byte frame,
    // so the length is 13 (00 0D); "ping" makes it 17.
    const size_t length = frame.size() - 2;
    frame[0] = uint8_t(length >> 8);
    frame[1] = uint8_t(length);
    return frame;
}

// An ICMP echo message of `type` (8 request, 0 reply) with a valid checksum.
Bytes echoMessage(uint8_t type, uint16_t identifier, uint16_t sequence, const std::string& data)
{
    Bytes message = {type, 0, 0, 0, uint8_t(identifier >> 8), uint8_t(identifier), uint8_t(sequence >> 8),
                     uint8_t(sequence)};
    message.insert(message.end(), data.begin(), data.end());
    uint32_t sum = 0;
    // Sums big-endian 16-bit words with the checksum field still zero; an odd last byte is padded
    // with a zero low byte.
    for (size_t i = 0; i < message.size(); i += 2)
        sum += uint32_t(message[i] << 8) | (i + 1 < message.size() ? message[i + 1] : 0u);
    // Folds carries back in until the sum fits 16 bits, e.g. 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF;
    // the stored checksum is its ones' complement.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    message[2] = uint8_t(~sum >> 8);
    message[3] = uint8_t(~sum);
    return message;
}

// Upload request: 0x22, the size in four big-endian bytes (10000 is 00 00 27 10), the digest text,
// one byte of name length, then the name, which must therefore fit in 255 bytes.
Bytes uploadHeader(const std::string& name, size_t size, const std::string& md5)
{
    Bytes header = {0x22, uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    header.insert(header.end(), md5.begin(), md5.end());
    header.push_back(uint8_t(name.size()));
    header.insert(header.end(), name.begin(), name.end());
    return header;
}

// kivproxy_2024-05-DD.log, last modified at noon of that day.
std::string writeDatedLog(const std::string& directory, int day)
{
    char name[32];
    snprintf(name, sizeof(name), "kivproxy_2024-05-%02d.log", day);
    // Pseudo-random values keep the archive larger than one send block.
    std::string text;
    // Seeded by the day, so each file has its own fixed content; the step wraps modulo 2^32.
    uint32_t value = uint32_t(day);
    // Day 1 gets 107 lines and day 9 gets 163, so the files differ in size too.
    for (int line = 0; line < 100 + 7 * day; ++line) {
        value = value * 1664525u + 1013904223u;
        text += "day " + std::to_string(day) + " line " + std::to_string(line) + " " + std::to_string(value) + "\n";
    }
    std::ofstream(directory + "/" + name) << text;
    tm noon{};
    noon.tm_year = 2024 - 1900;
    // tm_mon counts from zero, so 4 is May; tm_isdst = -1 lets mktime pick daylight saving, making
    // this noon local time.
    noon.tm_mon = 4;
    noon.tm_mday = day;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const time_t at = mktime(&noon);
    const timespec times[2] = {{at, 0}, {at, 0}};
    // Sets both access and modification time; the modification time is what places these files
    // among the newest.
    utimensat(AT_FDCWD, (directory + "/" + name).c_str(), times, 0);
    return name;
}

// Each test gets a running service with its own upload directory, and ids for its connections.
class TerminalServicesTest : public ::testing::Test {
protected:
    // Uploads go to a directory of the test's own: the program's directory is
    // a build directory, whose size the upload caps would count.
    void SetUp() override
    {
        // scratch is fresh, so mkdir failing means the directory could not be made; scratch and
        // uploads are declared before service so the path exists before the service starts.
        ASSERT_EQ(mkdir(uploads.c_str(), 0700), 0);
        ASSERT_TRUE(service.start({{"UploadDir", uploads}})) << service.log();
    }
    void TearDown() override
    {
        // The service's log is printed only when the test failed.
        if (HasFailure())
            std::cerr << "The service's log:\n" << service.log();
    }

    // Every connection of a test gets a new id, counting from 1.
    TerminalConnection connect(int port) { return TerminalConnection(service, ++_lastId, port); }

    TempDir scratch;
    const std::string uploads = scratch / "uploads";
    RunningService service;

private:
    uint64_t _lastId = 0;
};

TEST_F(TerminalServicesTest, LocalhostResolvesOnTheNameResolutionPort)
{
    auto connection = connect(kNameResolutionPort);
    ASSERT_TRUE(connection.send(bytesOf("localhost")));
    EXPECT_EQ(textOf(connection.receiveUntilClosed()), "127.0.0.1");
    EXPECT_TRUE(connection.closed());
}

TEST_F(TerminalServicesTest, UdpRequestsOnOneConnectionComeBackFramedInOrder)
{
    LoopbackUdpServer echo([](const std::vector<uint8_t>& request) {
        Bytes answer = bytesOf("echo:");
        answer.insert(answer.end(), request.begin(), request.end());
        return LoopbackUdpServer::Answer(answer);
    });
    auto connection = connect(service.relayPort());
    // The empty body checks that a frame with no payload still gets its own answer.
    for (const std::string body : {"ping", ""}) {
        ASSERT_TRUE(connection.send(relayFrame(kRelayUdp, echo.port(), bytesOf(body))));
        const Bytes expected = relayFrame(kRelayUdp, echo.port(), bytesOf("echo:" + body));
        EXPECT_EQ(connection.receive(expected.size()), expected) << body;
    }
}

TEST_F(TerminalServicesTest, IcmpEchoToLoopbackReturnsTheReplyWithoutTheIpHeader)
{
    auto connection = connect(service.relayPort());
    // Echo request (type 8) in; the expected answer is the same message as an echo reply (type 0),
    // with its checksum recomputed.
    ASSERT_TRUE(connection.send(relayFrame(kRelayIcmp, 0, echoMessage(8, 0x4B49, 7, "terminal ping"))));
    const Bytes expected = relayFrame(kRelayIcmp, 0, echoMessage(0, 0x4B49, 7, "terminal ping"));
    EXPECT_EQ(connection.receive(expected.size()), expected);
}

TEST_F(TerminalServicesTest, LogRequestReturnsTheNewestSevenLogFilesAsTarGz)
{
    const std::string logs = service.logsDir();
    std::vector<std::string> dated;
    // Days 1 to 9, each newer than the one before, so days 1 and 2 fall outside the newest seven.
    for (int day = 1; day <= 9; ++day)
        dated.push_back(writeDatedLog(logs, day));
    // Newer than every dated log, but not log files.
    std::ofstream(logs + "/notes.txt") << "notes";
    std::ofstream(logs + "/kivproxy_2024-05-10.log.1") << "rotated";
    mkdir((logs + "/folder.log").c_str(), 0755);
    // The archive's member order: today's log, written by the running service, first, then days 9
    // down to 3.
    const std::vector<std::string> newest = {todaysLogName(), dated[8], dated[7], dated[6], dated[5], dated[4], dated[3]};

    const RemovedAtEnd archiveFile{programDirectory() + "/ProxyLogs.tar.gz"};
    auto connection = connect(service.fileTransferPort());
    ASSERT_TRUE(connection.send({0x21}));
    // 37 bytes: the echoed 0x21, the archive size in four big-endian bytes, then the 32-character
    // MD5 of the archive.
    const Bytes header = connection.receive(37);
    ASSERT_EQ(header.size(), 37u);
    EXPECT_EQ(header[0], 0x21);
    const size_t size = size_t(header[1]) << 24 | size_t(header[2]) << 16 | size_t(header[3]) << 8 | header[4];
    ASSERT_TRUE(connection.send(kAccepted));
    const Bytes archive = connection.receive(size, 30s);
    ASSERT_EQ(archive.size(), size);
    // After the archive the service sends nothing more and closes.
    EXPECT_TRUE(connection.receiveUntilClosed().empty());
    EXPECT_TRUE(connection.closed());
    EXPECT_EQ(md5sumOf(archive), textOf(Bytes(header.begin() + 5, header.end())));

    TempDir work;
    std::ofstream(work / "logs.tar.gz", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    EXPECT_EQ(linesOf(runTool({"/usr/bin/tar", "-tzf", work / "logs.tar.gz"})), newest);
    const char* const listMembers = "import sys, tarfile\n"
                                    "with tarfile.open(sys.argv[1], 'r:gz') as archive:\n"
                                    "    for member in archive:\n"
                                    "        archive.extractfile(member).read()\n"
                                    "        print(member.name)\n";
    // A second reader that reads every member in full, so each member's data must be complete and
    // not only listed.
    EXPECT_EQ(linesOf(runTool({"/usr/bin/python3", "-c", listMembers, work / "logs.tar.gz"})), newest);

    runTool({"/usr/bin/tar", "-xzf", work / "logs.tar.gz", "-C", work.path()});
    // From index 1: the dated logs must come back byte for byte; today's log is checked apart
    // below.
    for (size_t i = 1; i < newest.size(); ++i)
        EXPECT_EQ(readFile(work / newest[i]), readFile(logs + "/" + newest[i])) << newest[i];
    // Today's log grows while the service runs: the member is how it began.
    const std::string today = readFile(work / newest[0]);
    EXPECT_FALSE(today.empty());
    EXPECT_EQ(service.log().compare(0, today.size(), today), 0);
}

TEST_F(TerminalServicesTest, UploadIsConfirmedOnlyWhenTheDigestMatches)
{
    Bytes content(10000);
    // A repeatable byte pattern, (7i + i/251) mod 256, that differs from a plain cycle.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i * 7 + i / 251);
    const std::string digest = md5sumOf(content);
    std::string upperDigest = digest;
    std::transform(digest.begin(), digest.end(), upperDigest.begin(), ::toupper);
    // The uppercase digest must differ from the lowercase one, or the refused case would prove
    // nothing.
    ASSERT_NE(upperDigest, digest);

    // A refused upload is kept beside the name, never over it.
    const struct {
        std::string md5;
        Bytes verdict;
        std::string keptAs;
    } cases[] = {{digest, kAccepted, ""}, {upperDigest, kRefused, ".part"}};
    for (const auto& c : cases) {
        const RemovedAtEnd uploaded{uploads + "/kiv_upload_test.bin"};
        const RemovedAtEnd broken{uploaded.path + ".part"};
        auto connection = connect(service.fileTransferPort());
        ASSERT_TRUE(connection.send(uploadHeader("kiv_upload_test.bin", content.size(), c.md5)));
        // The header alone is accepted before any content; the digest is judged only after the
        // content.
        EXPECT_EQ(connection.receive(2), kAccepted);
        ASSERT_TRUE(connection.send(content));
        EXPECT_EQ(connection.receiveUntilClosed(), c.verdict) << c.md5;
        EXPECT_TRUE(connection.closed());
        EXPECT_EQ(bytesOf(readFile(uploaded.path + c.keptAs)), content);
        // The final name exists only after an accepted upload; a refused one is left as the
        // ".part" file.
        EXPECT_EQ(exists(uploaded.path), c.keptAs.empty());
    }
}

TEST_F(TerminalServicesTest, UploadNameThatLeavesTheUploadDirectoryIsRefused)
{
    const std::string outside = scratch / "x";
    ASSERT_FALSE(exists(outside));
    const RemovedAtEnd written{outside};
    auto connection = connect(service.fileTransferPort());
    ASSERT_TRUE(connection.send(uploadHeader("../x", 1, md5sumOf(bytesOf("x")))));
    // A name reaching outside the upload directory is refused at the header, before any content is
    // sent.
    EXPECT_EQ(connection.receive(2), kRefused);
    EXPECT_TRUE(connection.receiveUntilClosed().empty());
    EXPECT_TRUE(connection.closed());
    EXPECT_FALSE(exists(outside));
}

// Asks for the log archive and accepts it; the archive, empty when none came.
Bytes fetchLogArchive(TerminalConnection& connection)
{
    // Any failure on the way returns an empty archive, which the caller's
    // EXPECT_FALSE(archive.empty()) reports.
    if (!connection.send({0x21}))
        return {};
    const Bytes header = connection.receive(37);
    if (header.size() != 37 || !connection.send(kAccepted))
        return {};
    return connection.receive(size_t(header[1]) << 24 | size_t(header[2]) << 16 | size_t(header[3]) << 8 | header[4],
                              30s);
}

// The program's directory and the configuration's are read-only to an
// installed service: given a state directory, it makes nothing there.
TEST(ServiceFiles, GoToTheStateDirectoryWhenOneIsGiven)
{
    TempDir scratch;
    const struct {
        const char* what;
        std::string stateDir; // created by the service
    } cases[] = {{"without a state directory", ""}, {"with one", scratch / "state"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool hasState = !c.stateDir.empty();
        const RemovedAtEnd programsArchive{programDirectory() + "/ProxyLogs.tar.gz"};
        // Removes a leftover archive from earlier tests, so exists() below shows only what this
        // service wrote.
        unlink(programsArchive.path.c_str());
        RunningService service;
        service.setStateDirectory(c.stateDir);
        ASSERT_TRUE(service.start()) << service.log();

        const std::string configDir = service.directory();
        EXPECT_FALSE(readFile((hasState ? c.stateDir : configDir) + "/CashierOperations").empty());
        // With a state directory the operations file is made only there, and the configuration
        // directory stays without it.
        EXPECT_EQ(exists(configDir + "/CashierOperations"), !hasState);
        const std::string summary = runTool({KIV_PROXY_BIN, "status"});
        // The status tool names the state directory only when one is given.
        EXPECT_EQ(summary.find("State:            " + c.stateDir + "\n") != std::string::npos, hasState) << summary;

        TerminalConnection archiveRequest(service, 1, service.fileTransferPort());
        const Bytes archive = fetchLogArchive(archiveRequest);
        EXPECT_FALSE(archive.empty());
        // The archive the service built on disk is the one it sent, kept in the state directory if
        // given, else beside the program.
        EXPECT_EQ(bytesOf(readFile((hasState ? c.stateDir : programDirectory()) + "/ProxyLogs.tar.gz")), archive);
        EXPECT_EQ(exists(programsArchive.path), !hasState);

        // Uploads without a state directory go beside the program: see the unit's tests.
        if (hasState) {
            const Bytes content = bytesOf("uploaded");
            TerminalConnection upload(service, 2, service.fileTransferPort());
            ASSERT_TRUE(upload.send(uploadHeader("kiv_upload_test.bin", content.size(), md5sumOf(content))));
            EXPECT_EQ(upload.receive(2), kAccepted);
            ASSERT_TRUE(upload.send(content));
            EXPECT_EQ(upload.receiveUntilClosed(), kAccepted);
            // The upload lands in the state directory, not in the configured upload directory.
            EXPECT_EQ(bytesOf(readFile(c.stateDir + "/kiv_upload_test.bin")), content);
        }
    }
}

} // namespace
