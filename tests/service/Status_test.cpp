// `kiv_proxy status` and the metrics file of the real service against the
// terminal simulator.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>

#include "LibMisc/json.h"
#include "tests/service/MetricsCheck.h"
#include "tests/service/RunningService.h"
#include "tests/support/LoopbackClient.h"

namespace {

using namespace kiv_test;
using namespace terminal_sim;

// Exit status and output of one `kiv_proxy status` run.
struct StatusRun {
    int status = -2; // -2: it did not end
    std::string out;
    std::string err;
};

StatusRun runStatus(const std::vector<std::string>& options = {})
{
    TempDir dir;
    std::vector<std::string> argv = {KIV_PROXY_BIN, "status"};
    argv.insert(argv.end(), options.begin(), options.end());
    ChildProcess status(argv, dir.path());
    // On a timeout the default StatusRun comes back, status -2 with empty output, so every status
    // check then fails.
    if (!status.waitExit(10s))
        return {};
    return {status.status(), status.out(), status.err()};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class StatusTest : public ::testing::Test {
protected:
    // Every test of this fixture starts with a running service; a failed start stops the test and
    // prints the log.
    void SetUp() override { ASSERT_TRUE(service.start()) << service.log(); }

    // A sale through the cashier port, answered by the terminal, ended by the POS.
    void makeSale()
    {
        {
            // The block's end destroys pos and closes the POS side; only after that does the test
            // wait for the operation end in the log.
            LoopbackClient pos(service.cashierPort());
            pos.send("sale");
            const auto request = service.waitMessage(Proxy::PMT_EVENT_DATA);
            ASSERT_TRUE(request);
            ASSERT_TRUE(service.terminal().send(
                dataMessage(Proxy::PMT_EVENT_DATA, request->connectionId, Bytes{'o', 'k'})));
            EXPECT_EQ(pos.receive(2).size(), 2u);
        }
        ASSERT_TRUE(service.waitLog("[Event client] =============== Operation end ==============="));
    }

    RunningService service;
};

TEST_F(StatusTest, WithTheTerminalConnectedEachFormShowsTheLineAndTheSale)
{
    makeSale();

    // The plain summary exits 0 with the terminal present and shows the device, the one served
    // operation and a durations line from that sale.
    const StatusRun summary = runStatus();
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_TRUE(contains(summary.out, std::string("connected on /dev/") + RunningService::kDeviceName)) << summary.out;
    EXPECT_TRUE(contains(summary.out, "operations served 1,")) << summary.out;
    EXPECT_TRUE(contains(summary.out, "durations: mean ")) << summary.out;

    const StatusRun json = runStatus({"--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    json::JSON answer = json::JSON::Load(json.out);
    ASSERT_TRUE(answer["line"].hasMember("connected")) << json.out;
    EXPECT_TRUE(answer["line"]["connected"].boolValue());
    const std::string protocol = answer["line"]["protocol"].stringValue();
    // Either protocol is accepted: per the stop tests, a quiet line stays in confirmed frames and
    // the terminal's keep-alives switch it to packets.
    EXPECT_TRUE(protocol == "packets" || protocol == "confirmed frames") << json.out;
    EXPECT_EQ(answer["cashier"]["operations_served"].integerValue(), 1);
    EXPECT_EQ(answer["cashier"]["closed_with_error"].integerValue(), 0);
    EXPECT_EQ(answer["version"].stringValue(), "0.0.15");

    // The Prometheus form must pass the same checks as the rendered snapshot, and count the one
    // sale both as a counter and in the histogram.
    const StatusRun metrics = runStatus({"--prometheus"});
    EXPECT_EQ(metrics.status, 0) << metrics.err;
    EXPECT_EQ(metricsProblems(metrics.out), "") << metrics.out;
    EXPECT_TRUE(hasLine(metrics.out, "kiv_proxy_terminal_connected 1")) << metrics.out;
    EXPECT_TRUE(hasLine(metrics.out, "kiv_proxy_cashier_operations_total 1")) << metrics.out;
    EXPECT_TRUE(hasLine(metrics.out, "kiv_proxy_cashier_operation_duration_seconds_count 1")) << metrics.out;
}

TEST_F(StatusTest, WithoutTheTerminalItExitsWith2)
{
    service.terminal().unplug();
    // Waiting for the port to close means the status run sees the service without its line, which
    // gives exit status 2 and one unplug.
    ASSERT_TRUE(service.waitLog("[Proxy service] Close port"));
    const StatusRun summary = runStatus();
    EXPECT_EQ(summary.status, 2) << summary.err;
    EXPECT_TRUE(contains(summary.out, std::string("NOT connected; waiting for /dev/") + RunningService::kDeviceName))
        << summary.out;
    EXPECT_TRUE(contains(summary.out, "unplugs 1")) << summary.out;
}

// The killed service leaves its socket behind: nobody answers on it, and
// the next start replaces it.
TEST_F(StatusTest, WithoutAServiceItExitsWith3UntilTheNextStartAnswers)
{
    // SIGKILL gives the service no chance to remove its control socket.
    ASSERT_TRUE(service.stop(SIGKILL));
    const StatusRun none = runStatus();
    // Status 3 means no service answered: nothing on stdout and exactly one line on stderr.
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(contains(none.err, "kiv_proxy is not running")) << none.err;
    EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 1) << none.err;

    service.relaunch();
    // The log builds up across launches, so the relaunched reader's start is the second Data
    // reading line.
    ASSERT_TRUE(service.waitLog("[SerialPort] Data reading...", 2)) << service.log();
    EXPECT_EQ(runStatus().status, 0) << service.log();
}

// node_exporter may read the file at any moment: it finds the old metrics
// or the new ones, never part of them.
TEST(StatusMetricsFile, IsReplacedWholeAndPrometheusReadsIt)
{
    RunningService service;
    const std::string path = service.directory() + "/kiv_proxy.prom";
    ASSERT_TRUE(service.start({{"MetricsFile", path}})) << service.log();
    struct stat first {};
    // The inode of the first write is kept in first so that a later replacement can be detected.
    ASSERT_TRUE(waitFor([&] { return stat(path.c_str(), &first) == 0; }, 5s)) << service.log();
    // Only the permission bits are compared, so the file type bits are left out.
    EXPECT_EQ(first.st_mode & 07777, 0644u);

    // Whole: from the first family to the last one's samples.
    const auto whole = [](const std::string& text) {
        // Whole means: it starts with the first family's HELP line, holds the last family's
        // sample, and ends with a newline.
        return text.rfind("# HELP kiv_proxy_info ", 0) == 0 &&
               text.find("\nkiv_proxy_errors_total{service=\"file_transfer\"} ") != std::string::npos &&
               text.back() == '\n';
    };
    std::string text;
    std::string partial; // the first read that was not whole
    size_t reads = 0;
    // Written every 15 s: the first replacement comes within 20.
    const bool replaced = waitFor(
        [&] {
            text = readFile(path);
            ++reads;
            // Only the first read that is not whole is kept; an empty read is stored as <empty>,
            // so it cannot pass for no failure.
            if (partial.empty() && !whole(text))
                partial = text.empty() ? "<empty>" : text;
            struct stat now {};
            // A replaced file has a new inode. The poll stops when it sees one, and every read up
            // to that point must have been whole.
            return stat(path.c_str(), &now) == 0 && now.st_ino != first.st_ino;
        },
        20s);
    EXPECT_EQ(partial, "");
    EXPECT_TRUE(replaced) << reads << " reads";
    text = readFile(path);
    EXPECT_EQ(metricsProblems(text), "") << text;
    EXPECT_TRUE(hasLine(text, "kiv_proxy_terminal_connected 1")) << text;
    // No temporary file is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(service.directory()))
        EXPECT_EQ(entry.path().filename().string().rfind("kiv_proxy.prom.", 0), std::string::npos) << entry.path();

    // A stop leaves the file as the service ended: without its terminal.
    ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
    // Exit status 0 is required before the file is read, so the read sees the service's final
    // write.
    ASSERT_EQ(service.waitExit(), 0) << service.log();
    EXPECT_TRUE(hasLine(readFile(path), "kiv_proxy_terminal_connected 0")) << readFile(path);
}

} // namespace
