// The status snapshot as the control socket sends it (JSON) and as the
// metrics file holds it (Prometheus text), on fixed snapshots.
#include <gtest/gtest.h>

#include "control/MetricsText.h"
#include "control/StatusJson.h"
#include "tests/service/MetricsCheck.h"

namespace {

using namespace kiv_proxy;
using kiv_test::hasLine;
using kiv_test::metricsProblems;

// Every figure set, each to a value of its own.
StatusSnapshot busySnapshot()
{
    StatusSnapshot s;
    s.version = "1.2.3";
    s.uptimeSeconds = 93784;
    s.configDir = "/etc/kiv_proxy";
    s.logsDir = "/var/log/kiv \"proxy\"\\";
    s.stateDir = "/var/lib/kiv_proxy";
    s.terminalConnected = true;
    s.device = "/dev/pts/\"7\"\\";
    s.configuredDevice = "/dev/ttyACM0";
    s.protocol = "packets";
    s.lineOpenSince = 1700000000;
    s.secondsSinceTerminalByte = 4;
    s.operationSince = 1700000100;
    for (size_t i = 0; i < kCountedKinds; ++i)
        s.counts[i] = 1000 + i * 7;
    s[Counted::HostConnectionOpened] = 9;
    s[Counted::HostConnectionClosed] = 7;
    return s;
}

TEST(StatusJson, ReadsBackWhatItWrote)
{
    const StatusSnapshot idle;
    for (const StatusSnapshot& written : {busySnapshot(), idle}) {
        const auto read = statusFromJson(statusJson(written));
        ASSERT_TRUE(read) << statusJson(written);
        EXPECT_EQ(read->version, written.version);
        EXPECT_EQ(read->uptimeSeconds, written.uptimeSeconds);
        EXPECT_EQ(read->configDir, written.configDir);
        EXPECT_EQ(read->logsDir, written.logsDir);
        EXPECT_EQ(read->stateDir, written.stateDir);
        EXPECT_EQ(read->terminalConnected, written.terminalConnected);
        EXPECT_EQ(read->device, written.device);
        EXPECT_EQ(read->configuredDevice, written.configuredDevice);
        EXPECT_EQ(read->protocol, written.protocol);
        EXPECT_EQ(read->lineOpenSince, written.lineOpenSince);
        EXPECT_EQ(read->secondsSinceTerminalByte, written.secondsSinceTerminalByte);
        EXPECT_EQ(read->operationSince, written.operationSince);
        EXPECT_EQ(read->counts, written.counts);
    }
}

TEST(StatusJson, TextThatIsNoStatusIsRefused)
{
    for (const char* text : {"", "[1, 2]", "{}", "{\"line\": {}}", "not json"})
        EXPECT_FALSE(statusFromJson(text)) << text;
}

TEST(MetricsText, PrometheusReadsItAndEveryMetricHasHelpAndType)
{
    for (const StatusSnapshot& snapshot : {busySnapshot(), StatusSnapshot()})
        EXPECT_EQ(metricsProblems(metricsText(snapshot)), "") << metricsText(snapshot);
}

TEST(MetricsText, SamplesCarryTheSnapshot)
{
    const std::string text = metricsText(busySnapshot());
    for (const char* line : {
             "kiv_proxy_info{version=\"1.2.3\"} 1",
             "kiv_proxy_terminal_connected 1",
             "kiv_proxy_line_info{device=\"/dev/pts/\\\"7\\\"\\\\\",protocol=\"packets\"} 1",
             "kiv_proxy_terminal_last_byte_age_seconds 4",
             "kiv_proxy_cashier_operation_in_process 1",
             "kiv_proxy_host_connections_open 2",
             "kiv_proxy_line_keep_alives_answered_total 1000",
             "kiv_proxy_cashier_operations_total 1042",
             "kiv_proxy_host_bytes_total{direction=\"to_host\"} 1091",
             "kiv_proxy_host_bytes_total{direction=\"from_host\"} 1098",
             "kiv_proxy_errors_total{service=\"file_transfer\"} 1154",
         })
        EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
}

// Unknown or absent states leave their sample out rather than show a number.
TEST(MetricsText, StatesThatDoNotHoldHaveNoSample)
{
    const std::string text = metricsText(StatusSnapshot());
    EXPECT_TRUE(hasLine(text, "kiv_proxy_terminal_connected 0")) << text;
    for (const char* name : {"kiv_proxy_line_info", "kiv_proxy_line_open_since_seconds",
                             "kiv_proxy_terminal_last_byte_age_seconds", "kiv_proxy_cashier_operation_since_seconds"}) {
        EXPECT_NE(text.find(std::string("# TYPE ") + name + " gauge\n"), std::string::npos) << name;
        EXPECT_EQ(text.find(std::string("\n") + name + " "), std::string::npos) << name;
        EXPECT_EQ(text.find(std::string("\n") + name + "{"), std::string::npos) << name;
    }
}

} // namespace
