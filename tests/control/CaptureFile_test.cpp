// A capture as the service writes it, read back by tshark and capinfos.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "LibMisc/Pcapng.h"
#include "control/CaptureSession.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

using namespace kiv_proxy;
using namespace kiv_test;

// Runs the program in `dir`, waits up to 30 s and expects exit status 0, with its stderr shown on
// failure. The checks do not stop the test, so stdout is returned either way.
std::string run(const std::vector<std::string>& argv, const std::string& dir)
{
    ChildProcess program(argv, dir);
    EXPECT_TRUE(program.waitExit(30s));
    EXPECT_EQ(program.status(), 0) << program.err();
    return program.out();
}

LineRecord record(int64_t timeNs, LineDirection direction, LineUnit unit, const std::string& bytes)
{
    LineRecord r;
    r.realtimeNs = timeNs;
    r.direction = direction;
    r.unit = unit;
    r.bytes.assign(bytes.begin(), bytes.end());
    return r;
}

// Every record length modulo 4, so each padding is read back; a comment on
// events only.
TEST(CaptureFile, TsharkReadsEveryRecordWithItsLengthDirectionTimeAndComment)
{
    // Each record's time is base plus its index in nanoseconds, so its epoch string ends in that
    // index. For example, base + 3 reads as 1700000000.123456783.
    const int64_t base = 1700000000LL * 1000000000 + 123456780;
    const std::vector<LineRecord> records = {
        record(base, LineDirection::None, LineUnit::Event, "capture began on /dev/ttyACM0"),
        record(base + 1, LineDirection::Outbound, LineUnit::Frame, std::string("\x00\x03\x05\x00\x00", 5)),
        record(base + 2, LineDirection::Inbound, LineUnit::ControlPair, "\xFE\x06"),
        record(base + 3, LineDirection::Inbound, LineUnit::Frame, std::string("\x00\x04\x05\x06\x00\x00", 6)),
        record(base + 4, LineDirection::Outbound, LineUnit::Acknowledgement, std::string("\xFE\xFC\x01\x02\x03\x04\x05\x06\x07\x08", 10)),
        record(base + 5, LineDirection::None, LineUnit::Event, "refused by the service: bad check"),
    };
    TempDir dir;
    const std::string path = dir / "line.pcapng";
    {
        std::ofstream file(path, std::ios::binary);
        file << pcapng::sectionHeader("/dev/ttyACM0", "Linux 6.1.0", "kiv_proxy 0.0.15")
             << pcapng::interfaceDescription(pcapng::kLinkTypeUser0, "/dev/ttyACM0", kInterfaceDescription);
        for (const LineRecord& r : records)
            file << captureBlock(r);
        // The statistics block after the records is not a packet, so tshark prints no line for it,
        // while capinfos counts it as one stat entry.
        file << pcapng::interfaceStatistics(base + 6, 7);
    }

    const std::string fields = run({"/usr/bin/tshark", "-r", path, "-T", "fields", "-e", "frame.time_epoch", "-e",
                                    "frame.len", "-e", "frame.packet_flags_direction", "-e", "frame.comment"},
                                   dir.path());
    std::istringstream lines(fields);
    std::string line;
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, line)) << fields;
        const LineRecord& r = records[i];
        const std::string comment = r.unit == LineUnit::Event ? std::string(r.bytes.begin(), r.bytes.end()) : "";
        // frame.len is one more than the record's bytes, which makes room for the kind byte. The
        // direction flag is the enum's value as one hex digit. Only events carry a comment. For
        // example, the ControlPair record becomes "…2\t3\t0x0000000" plus Inbound's value plus a
        // tab.
        const std::string expected = "1700000000.12345678" + std::to_string(i) + "\t" + std::to_string(1 + r.bytes.size())
                                     + "\t0x0000000" + std::to_string(static_cast<int>(r.direction)) + "\t" + comment;
        EXPECT_EQ(line, expected);
    }
    // There must be exactly one output line per record and nothing after the last.
    EXPECT_FALSE(std::getline(lines, line)) << line;

    const std::string info = run({"/usr/bin/capinfos", path}, dir.path());
    // Each of these must appear somewhere in capinfos' report: the section header's options, the
    // interface's link type and name, nanosecond timestamps and the single statistics block.
    for (const char* part : {"Capture hardware:    /dev/ttyACM0", "Capture oper-sys:    Linux 6.1.0",
                             "Capture application: kiv_proxy 0.0.15", "Encapsulation = USER 0",
                             "Name = /dev/ttyACM0", "Description = payment terminal serial line",
                             "Time precision = nanoseconds (9)", "Number of stat entries = 1"})
        EXPECT_NE(info.find(part), std::string::npos) << part << "\n" << info;
}

} // namespace
