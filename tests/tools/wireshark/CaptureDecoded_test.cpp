// What `kiv_proxy capture` wrote while the real service worked with the
// terminal simulator, read by tshark with the dissector: a keep-alive, a host
// connection with data, a sale, a refusal either way and an unplug, in order
// and decoded, in both line protocols.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <unistd.h>

#include "tests/service/RunningService.h"
#include "tests/support/LoopbackServer.h"

namespace {

using namespace kiv_test;
using namespace terminal_sim;

using Record = std::map<std::string, std::string>;

// This order fixes the order of tshark's output columns, and decode relies on it to name each
// tab-separated value.
const std::vector<std::string> kFields = {
    "kiv_proxy.kind",        "kiv_proxy.direction",  "kiv_proxy.event",          "kiv_proxy.control.code",
    "kiv_proxy.tunnel.type", "kiv_proxy.tunnel.conn_id", "kiv_proxy.tlv.tag",    "kiv_proxy.tlv.address",
    "kiv_proxy.tlv.port",    "kiv_proxy.tlv.status", "kiv_proxy.frame.check_ok", "kiv_proxy.packet.check_ok",
    "http.request.method",   "http.request.uri",     "http.response.code",
};

// tshark with the dissector over the file; its standard output.
std::string tshark(const std::string& file, const std::string& dir, std::vector<std::string> arguments)
{
    // -n turns off name resolution, -X loads the dissector as a Lua script and -r reads the
    // capture file. The child process runs in dir.
    std::vector<std::string> command = {"/usr/bin/tshark", "-n", "-X", std::string("lua_script:") + KIV_DISSECTOR,
                                        "-r", file};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess run(command, dir);
    // A timeout or a non-zero exit fails the test, but the output is still returned.
    EXPECT_TRUE(run.waitExit(60s));
    EXPECT_EQ(run.status(), 0) << run.err();
    return run.out();
}

std::vector<Record> decode(const std::string& file, const std::string& dir)
{
    // Gives one tab-separated line per captured record. occurrence=a puts every occurrence of a
    // field in its column, joined with commas, as the TLV tag list below expects.
    std::vector<std::string> arguments = {"-T", "fields", "-E", "separator=/t", "-E", "occurrence=a"};
    for (const std::string& field : kFields)
        arguments.insert(arguments.end(), {"-e", field});
    std::vector<Record> records;
    std::istringstream lines(tshark(file, dir, arguments));
    for (std::string line; std::getline(lines, line);) {
        Record record;
        std::istringstream values(line);
        std::string value;
        // Columns come in kFields order, so each value goes to the field at the same position. An
        // empty column means the record lacks that field.
        for (const std::string& field : kFields) {
            std::getline(values, value, '\t');
            record[field] = value;
        }
        records.push_back(record);
    }
    return records;
}

std::string show(const Record& record)
{
    // Lists fields in map order, with the part before the first dot removed, so
    // kiv_proxy.tunnel.type=3 shows as tunnel.type=3. Empty fields are left out.
    std::string text;
    for (const auto& [field, value] : record)
        if (!value.empty())
            text += field.substr(field.find('.') + 1) + "=" + value + " ";
    return text;
}

// Every field of `expected` as in `record`; a value ending in '*' is a prefix.
bool matches(const Record& record, const Record& expected)
{
    for (const auto& [field, value] : expected) {
        // at throws for a field that is not in kFields. rfind at position 0 tests for a prefix,
        // and an empty expected value matches only an empty one.
        const std::string& got = record.at(field);
        if (!value.empty() && value.back() == '*' ? got.rfind(value.substr(0, value.size() - 1), 0) != 0
                                                  : got != value)
            return false;
    }
    return true;
}

// Holds one line protocol's expectations for the captured records.
struct Case {
    const char* name;
    LineProtocol protocol;
    const char* unit;        // the record kind of a message unit
    const char* checkOk;     // its check field
    const char* hostData;    // the type the service sends host data with
    // What the terminal's refusal of a unit leaves; none: it refuses nothing
    // (a packet it ignores is sent again only by writers that wait).
    std::vector<Record> terminalRefusal;
};

// Lets googletest print a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CaptureDecoded : public testing::TestWithParam<Case> {};

TEST_P(CaptureDecoded, TheLineInOrderWithItsMessagesTagsHttpAndRefusals)
{
    // Where tshark is not installed, the test is skipped, not failed.
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "no tshark";
    const Case& c = GetParam();
    SimulatorOptions options = RunningService::quietTerminal();
    options.protocol = c.protocol;
    RunningService service(options);
    ASSERT_TRUE(service.start()) << service.log();
    TempDir dir;
    const std::string file = dir.path() + "/line.pcapng";
    // The capture runs for at most 60 seconds. Traffic starts only after the service logs that the
    // capture began, so none is missed.
    ChildProcess capture({KIV_PROXY_BIN, "capture", file, "--seconds", "60"}, dir.path());
    ASSERT_TRUE(service.waitLog("[Status] Capture of the line began")) << capture.err();
    // Waits up to 10 s until the terminal has counted n keep-alive answers.
    const auto answers = [&](unsigned n) {
        return waitFor([&] { return service.terminal().stats().keepAliveAnswers >= n; }, 10s);
    };

    // This keep-alive and its answer are the first inward and outward records of type 53 below.
    ASSERT_TRUE(service.terminal().sendKeepAlive(std::nullopt));
    ASSERT_TRUE(answers(1));

    LoopbackServer host;
    {
        // Connection 5 to the loopback host produces the terminal's request (type 2), the
        // service's status (type 34) and data each way.
        TerminalConnection connection(service, 5, host.port());
        auto far = host.accept();
        ASSERT_TRUE(far);
        ASSERT_TRUE(connection.send(bytesOf("hello")));
        EXPECT_EQ(textOf(far->receive(5)), "hello");
        far->send("world");
        EXPECT_EQ(textOf(connection.receive(5)), "world");
    }

    {
        LoopbackClient pos(service.cashierPort());
        // A sale from the cashier port reaches the terminal as event data with POST, and the
        // terminal's HTTP 200 answer must come back to the client unchanged.
        pos.send(posRequest(R"({"request":{"operation":"sale","amount":"1500"}})"));
        const auto request = service.waitMessage(Proxy::PMT_EVENT_DATA);
        ASSERT_TRUE(request);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_EVENT_DATA, request->connectionId, bytesOf(answer))));
        EXPECT_EQ(textOf(pos.receive(answer.size())), answer);
    }

    // The terminal refuses the keep-alive's answer once; then the service
    // refuses a keep-alive whose check is wrong, which the terminal sends again.
    unsigned keepAlives = 1;
    // Only a case with refusal records refuses: the terminal rejects one frame, it is sent again,
    // and the answer count still rises by one.
    if (!c.terminalRefusal.empty()) {
        service.terminal().refuseNextFrames(1);
        ASSERT_TRUE(service.terminal().sendKeepAlive(std::nullopt));
        ASSERT_TRUE(answers(++keepAlives)) << service.log();
    }
    // The corrupted keep-alive becomes the only record whose check field is 0.
    service.terminal().corruptNextCheck();
    ASSERT_TRUE(service.terminal().sendKeepAlive(std::nullopt));
    ASSERT_TRUE(answers(++keepAlives)) << service.log();

    service.terminal().unplug();
    // The unplug is logged, then recorded as the last expected event.
    ASSERT_TRUE(service.waitLog("[Proxy service] Close port"));
    // Ctrl-C: the capture ends in order.
    ASSERT_EQ(kill(capture.pid(), SIGINT), 0);
    // The capture must finish and exit with 0 so that the file is complete.
    ASSERT_TRUE(capture.waitExit(20s));
    ASSERT_EQ(capture.status(), 0) << capture.err();

    const std::vector<Record> records = decode(file, dir.path());
    std::string shown;
    for (const Record& record : records)
        shown += show(record) + "\n";
    // Direction 1 marks what the terminal sent, 2 what the service sent.
    const std::string in = "1", out = "2";
    // Each entry lists only the fields it checks.
    std::vector<Record> expected = {
        {{"kiv_proxy.event", "capture began*"}},
        {{"kiv_proxy.direction", in}, {"kiv_proxy.kind", c.unit}, {"kiv_proxy.tunnel.type", "53"},
         {"kiv_proxy.tunnel.conn_id", "0"}},
        {{"kiv_proxy.direction", out}, {"kiv_proxy.tunnel.type", "53"}},
        {{"kiv_proxy.direction", in}, {"kiv_proxy.tunnel.type", "2"}, {"kiv_proxy.tunnel.conn_id", "5"},
         {"kiv_proxy.tlv.tag", "0x000000f2,0x00000081,0x00000082,0x00000083,0x000000c1"},
         {"kiv_proxy.tlv.address", "127.0.0.1"}, {"kiv_proxy.tlv.port", std::to_string(host.port())}},
        {{"kiv_proxy.direction", out}, {"kiv_proxy.tunnel.type", "34"}, {"kiv_proxy.tunnel.conn_id", "5"},
         {"kiv_proxy.tlv.status", "0"}},
        {{"kiv_proxy.direction", in}, {"kiv_proxy.tunnel.type", "7"}, {"kiv_proxy.tunnel.conn_id", "5"}},
        {{"kiv_proxy.direction", out}, {"kiv_proxy.tunnel.type", c.hostData}, {"kiv_proxy.tunnel.conn_id", "5"}},
        {{"kiv_proxy.direction", out}, {"kiv_proxy.tunnel.type", "3"}, {"http.request.method", "POST"},
         {"http.request.uri", "/api/1/ecr/transaction"}},
        {{"kiv_proxy.direction", in}, {"kiv_proxy.tunnel.type", "3"}, {"http.response.code", "200"}},
    };
    // Refusal records come between the HTTP answer and the corrupted keep-alive.
    expected.insert(expected.end(), c.terminalRefusal.begin(), c.terminalRefusal.end());
    expected.push_back({{"kiv_proxy.direction", in}, {c.checkOk, "0"}, {"kiv_proxy.tunnel.type", "53"}});
    expected.push_back({{"kiv_proxy.event", "refused by the service: bad check*"}});
    expected.push_back({{"kiv_proxy.event", std::string("unplugged /dev/") + RunningService::kDeviceName}});

    size_t at = 0;
    // Each expected record is searched for from just past the previous match. They must appear in
    // this order, but other records may lie between them.
    for (const Record& wanted : expected) {
        while (at < records.size() && !matches(records[at], wanted))
            ++at;
        ASSERT_LT(at, records.size()) << "not found in order: " << show(wanted) << "\n" << shown;
        ++at;
    }
    // Every unit but the damaged one checks right, and nothing is left undecoded.
    size_t wrong = 0;
    // A record without the check field has an empty value, not 0, so only the corrupted keep-alive
    // is counted.
    for (const Record& record : records)
        wrong += record.at(c.checkOk) == "0";
    EXPECT_EQ(wrong, 1u) << shown;
    // Runs a display filter for Lua errors and malformed records; empty output means nothing
    // matched.
    EXPECT_EQ(tshark(file, dir.path(), {"-Y", "_ws.lua.error || _ws.malformed || kiv_proxy.malformed"}), "");
}

// Confirmed frames expect unit kind 0x01, host data type 1 and three refusal records. Packets
// expect 0x03, type 7 and no refusal records.
INSTANTIATE_TEST_SUITE_P(
    Protocols, CaptureDecoded,
    testing::Values(
        Case{"ConfirmedFrames", LineProtocol::Confirmed, "0x01", "kiv_proxy.frame.check_ok", "1",
             {{{"kiv_proxy.direction", "1"}, {"kiv_proxy.control.code", "0x15"}},
              {{"kiv_proxy.event", "refused by the terminal"}},
              {{"kiv_proxy.event", "resent frame, attempt 2"}}}},
        Case{"Packets", LineProtocol::NonBtp, "0x03", "kiv_proxy.packet.check_ok", "7", {}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
