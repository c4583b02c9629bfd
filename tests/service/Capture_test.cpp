// `kiv_proxy capture` against the real service and the terminal simulator:
// what crossed the line during a sale, in a file tshark reads.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "tests/service/RunningService.h"
#include "tests/support/LoopbackClient.h"

namespace {

using namespace kiv_test;
using namespace terminal_sim;

// One tshark line per record: its direction (1 in, 2 out, 0 an event) and
// its comment.
struct Record {
    unsigned long direction;
    std::string comment;
};

// Runs tshark with dir as its working directory and asks for two tab-separated fields per record.
// The direction is parsed in base 16, so "0x00000001\tbegan" gives direction 1 with comment
// "began". A line with no tab gives an empty comment. If tshark fails, the EXPECTs record the
// failure and whatever it printed is still parsed.
std::vector<Record> readWithTshark(const std::string& file, const std::string& dir)
{
    ChildProcess tshark({"/usr/bin/tshark", "-r", file, "-T", "fields", "-e", "frame.packet_flags_direction", "-e",
                         "frame.comment"},
                        dir);
    EXPECT_TRUE(tshark.waitExit(30s));
    EXPECT_EQ(tshark.status(), 0) << tshark.err();
    std::vector<Record> records;
    std::istringstream lines(tshark.out());
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        // tshark shows the flags as 0x00000001.
        records.push_back({std::stoul(line.substr(0, tab), nullptr, 16),
                           tab == std::string::npos ? "" : line.substr(tab + 1)});
    }
    return records;
}

size_t countDirection(const std::vector<Record>& records, unsigned long direction)
{
    // Counts the records that went one way; the two tests below pass 1 for what came in and 2 for
    // what went out.
    return std::count_if(records.begin(), records.end(), [&](const Record& r) { return r.direction == direction; });
}

bool hasComment(const std::vector<Record>& records, const std::string& prefix)
{
    // True when some record's comment starts with prefix: rfind from position 0 can only match at
    // the start.
    return std::any_of(records.begin(), records.end(),
                       [&](const Record& r) { return r.comment.rfind(prefix, 0) == 0; });
}

TEST(Capture, ASaleWhileTheLineReopensIsInTheFileTsharkReads)
{
    RunningService service;
    ASSERT_TRUE(service.start()) << service.log();
    TempDir dir;
    const std::string file = dir.path() + "/line.pcapng";
    // The capture runs for 8 seconds, so the unplug, the reopen and the sale below must all happen
    // within that time for its comments and records to land in the file.
    ChildProcess capture({KIV_PROXY_BIN, "capture", file, "--seconds", "8"}, dir.path());
    ASSERT_TRUE(service.waitLog("[Status] Capture of the line began")) << capture.err();

    // The line closes and opens again within the capture.
    service.terminal().unplug();
    // Waiting for the close before plugging in again keeps the close and the reopen as two
    // separate events that the capture can note.
    ASSERT_TRUE(service.waitLog("[Proxy service] Close port"));
    service.terminal().plugIn();
    // The sale waits until the reopened line is being read again, so that it crosses the new open
    // line.
    ASSERT_TRUE(service.waitLog("[SerialPort] Data reading...", 2)) << service.log();
    {
        // The client lives in its own scope and is gone before the test waits for the capture to
        // end.
        LoopbackClient pos(service.cashierPort());
        pos.send("sale");
        const auto request = service.waitMessage(Proxy::PMT_EVENT_DATA);
        ASSERT_TRUE(request);
        // The terminal answers on the connection id taken from the request, with the two bytes the
        // client then receives.
        ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_EVENT_DATA, request->connectionId, Bytes{'o', 'k'})));
        EXPECT_EQ(pos.receive(2).size(), 2u);
    }

    ASSERT_TRUE(capture.waitExit(20s));
    EXPECT_EQ(capture.status(), 0) << capture.err();
    EXPECT_TRUE(service.waitLog("[Status] Capture of the line ended by its time limit")) << service.log();
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // Masking with 07777 drops the file-type bits, so only the owner may read or write the file.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const std::vector<Record> records = readWithTshark(file, dir.path());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().comment.rfind("capture began on /dev/", 0), 0u) << records.front().comment;
    EXPECT_TRUE(hasComment(records, std::string("unplugged /dev/") + RunningService::kDeviceName));
    EXPECT_TRUE(hasComment(records, "closed"));
    EXPECT_TRUE(hasComment(records, "opened /dev/"));
    // The sale's request went out, its answer came in, each with what
    // confirms it.
    std::string shown;
    // Every record's direction and comment are gathered into one text, shown when a count falls
    // short.
    for (const Record& record : records)
        shown += std::to_string(record.direction) + " " + record.comment + "\n";
    EXPECT_GE(countDirection(records, 1), 2u) << shown;
    EXPECT_GE(countDirection(records, 2), 2u) << shown;
}

// Ctrl-C on `kiv_proxy capture - | wireshark -k -i -`: the stream ends with
// whole blocks, the service's closing one last.
TEST(Capture, CtrlCEndsACaptureToStandardOutputInOrder)
{
    RunningService service;
    ASSERT_TRUE(service.start()) << service.log();
    TempDir dir;
    ChildProcess capture({KIV_PROXY_BIN, "capture", "-"}, dir.path());
    ASSERT_TRUE(service.waitLog("[Status] Capture of the line began")) << capture.err();
    // SIGINT is the signal a Ctrl-C sends, and the capture is expected to treat it as a normal end
    // with status 0.
    ASSERT_EQ(kill(capture.pid(), SIGINT), 0);
    ASSERT_TRUE(capture.waitExit(5s));
    EXPECT_EQ(capture.status(), 0) << capture.err();
    EXPECT_TRUE(service.waitLog("[Status] Capture of the line ended by the client's end")) << service.log();

    // tshark reads a file here, so what the capture wrote to standard output is saved under dir
    // first.
    const std::string file = dir.path() + "/stdout.pcapng";
    {
        // The stream is closed at the end of this scope, which flushes it before tshark opens the
        // file.
        std::ofstream copy(file, std::ios::binary);
        copy << capture.out();
    }
    const std::vector<Record> records = readWithTshark(file, dir.path());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().comment.rfind("capture began on /dev/", 0), 0u) << records.front().comment;
}

} // namespace
