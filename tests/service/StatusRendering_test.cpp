// The status snapshot as the control socket sends it (JSON) and as the
// metrics file holds it (Prometheus text), on fixed snapshots.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "control/MetricsText.h"
#include "control/StatusJson.h"
#include "control/StatusText.h"
#include "tests/service/MetricsCheck.h"

namespace {

using namespace kiv_proxy;
using kiv_test::hasLine;
using kiv_test::metricsProblems;

// Every figure set, each to a value of its own.
StatusSnapshot busySnapshot()
{
    // Each field gets a value of its own, so a field lost or swapped in a round trip or a rendered
    // sample shows up; the default-constructed StatusSnapshot is the idle counterpart in the tests
    // below.
    StatusSnapshot s;
    s.version = "1.2.3";
    s.uptimeSeconds = 93784;
    s.configDir = "/etc/kiv_proxy";
    // The quote and backslash make the JSON writer escape them and the reader undo it; the round
    // trip compares the text byte for byte.
    s.logsDir = "/var/log/kiv \"proxy\"\\";
    s.stateDir = "/var/lib/kiv_proxy";
    s.terminalConnected = true;
    // Quotes and backslashes reach the device label of kiv_proxy_line_info, where
    // SamplesCarryTheSnapshot expects a backslash before each of them.
    s.device = "/dev/pts/\"7\"\\";
    s.configuredDevice = "/dev/ttyACM0";
    s.protocol = "packets";
    s.lineOpenSince = 1700000000;
    s.secondsSinceTerminalByte = 4;
    s.operationSince = 1700000100;
    for (size_t i = 0; i < kCountedKinds; ++i)
        s.counts[i] = 1000 + i * 7;
    // These two are set after the loop so that their difference, 9 - 7 = 2, is the
    // kiv_proxy_host_connections_open sample.
    s[Counted::HostConnectionOpened] = 9;
    s[Counted::HostConnectionClosed] = 7;
    // 0.5 s and below, 0.5-1 s, ..., beyond 300 s.
    s.operationDurations.counts = {1, 2, 0, 3, 4, 5, 6, 7, 8, 9, 10};
    // It renders as 1234.567 in the seconds-based _sum sample.
    s.operationDurations.sumMs = 1234567;
    return s;
}

TEST(StatusJson, ReadsBackWhatItWrote)
{
    const StatusSnapshot idle;
    // Both the full snapshot and the idle one must come back from statusJson and statusFromJson
    // unchanged, field by field.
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
        EXPECT_EQ(read->operationDurations.counts, written.operationDurations.counts);
        EXPECT_EQ(read->operationDurations.sumMs, written.operationDurations.sumMs);
    }
}

// A service whose buckets differ (another version) would have its counts
// put under the wrong bounds.
TEST(StatusJson, DurationsUnderOtherBoundsAreLeftOut)
{
    // Only the first bound is changed, from 500 to 250. A reader that checks the bounds drops the
    // whole histogram, its sum included, but keeps the counters.
    std::string text = statusJson(busySnapshot());
    const std::string ours = "\"bounds_ms\": [500, ";
    ASSERT_NE(text.find(ours), std::string::npos) << text;
    text.replace(text.find(ours), ours.size(), "\"bounds_ms\": [250, ");
    const auto read = statusFromJson(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->operationDurations.total(), 0u);
    EXPECT_EQ(read->operationDurations.sumMs, 0u);
    EXPECT_EQ(read->counts, busySnapshot().counts);
}

TEST(StatusJson, TextThatIsNoStatusIsRefused)
{
    // Each is refused: empty text, a JSON array, an empty object, an object with only an empty
    // line section, and text that is no JSON.
    for (const char* text : {"", "[1, 2]", "{}", "{\"line\": {}}", "not json"})
        EXPECT_FALSE(statusFromJson(text)) << text;
}

TEST(MetricsText, PrometheusReadsItAndEveryMetricHasHelpAndType)
{
    // metricsProblems returns an empty string when the text passes its checks. The default
    // snapshot is checked too, where the optional samples are left out.
    for (const StatusSnapshot& snapshot : {busySnapshot(), StatusSnapshot()})
        EXPECT_EQ(metricsProblems(metricsText(snapshot)), "") << metricsText(snapshot);
}

TEST(MetricsText, SamplesCarryTheSnapshot)
{
    const std::string text = metricsText(busySnapshot());
    // Buckets from {1,2,0,3,...,10} add up as they go: 1 at 0.5 s, 1+2=3 at 1 s, still 3 at 2 s,
    // 55-10=45 at 300 s, and all 55 at +Inf, which is also the _count.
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
             // Cumulative, with the bounds in seconds.
             "kiv_proxy_cashier_operation_duration_seconds_bucket{le=\"0.5\"} 1",
             "kiv_proxy_cashier_operation_duration_seconds_bucket{le=\"1\"} 3",
             "kiv_proxy_cashier_operation_duration_seconds_bucket{le=\"2\"} 3",
             "kiv_proxy_cashier_operation_duration_seconds_bucket{le=\"300\"} 45",
             "kiv_proxy_cashier_operation_duration_seconds_bucket{le=\"+Inf\"} 55",
             "kiv_proxy_cashier_operation_duration_seconds_sum 1234.567",
             "kiv_proxy_cashier_operation_duration_seconds_count 55",
         })
        EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
}

// A metric renamed here, or misspelt in the rules, leaves its alert silent.
TEST(MetricsText, EveryMetricTheAlertRulesReadIsRendered)
{
    // KIV_ALERT_RULES is the path of the alert rules; if the file cannot be read, rules is empty
    // and the count check below fails.
    std::ifstream file(KIV_ALERT_RULES);
    const std::string rules((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string text = metricsText(busySnapshot());
    // Each match in the rules is one metric name; the set drops repeats.
    const std::regex name("kiv_proxy_[a-z_]+");
    std::set<std::string> read;
    for (auto it = std::sregex_iterator(rules.begin(), rules.end(), name); it != std::sregex_iterator(); ++it)
        read.insert(it->str());
    // Requiring six or more names guards against a path or pattern that finds almost nothing and
    // so checks nothing.
    EXPECT_GE(read.size(), 6u) << rules;
    // A name counts only as a sample: at a line start, followed by a space or a label brace. HELP
    // and TYPE lines begin with '#', so they do not count.
    for (const std::string& metric : read)
        EXPECT_TRUE(text.find("\n" + metric + " ") != std::string::npos ||
                    text.find("\n" + metric + "{") != std::string::npos)
            << metric << " is no sample of\n" << text;
}

// Unknown or absent states leave their sample out rather than show a number.
TEST(MetricsText, StatesThatDoNotHoldHaveNoSample)
{
    const std::string text = metricsText(StatusSnapshot());
    // A state that is known but false keeps its sample, with 0.
    EXPECT_TRUE(hasLine(text, "kiv_proxy_terminal_connected 0")) << text;
    for (const char* name : {"kiv_proxy_line_info", "kiv_proxy_line_open_since_seconds",
                             "kiv_proxy_terminal_last_byte_age_seconds", "kiv_proxy_cashier_operation_since_seconds"}) {
        // The family is still declared by its TYPE line; only the sample is missing, checked both
        // without and with labels.
        EXPECT_NE(text.find(std::string("# TYPE ") + name + " gauge\n"), std::string::npos) << name;
        EXPECT_EQ(text.find(std::string("\n") + name + " "), std::string::npos) << name;
        EXPECT_EQ(text.find(std::string("\n") + name + "{"), std::string::npos) << name;
    }
}

// The summary's durations line: the mean, and the bucket bound that 95 % of
// the operations kept within.
TEST(StatusText, DurationsGiveTheBoundNinetyFivePercentKeptWithin)
{
    struct Case {
        OperationDurations durations;
        const char* line; // nullptr: no line
    };
    // In these cases index 3 is the 5 s bucket, index 7 the 60 s one, and the last index counts
    // operations beyond 300 s. The mean is sumMs over the count: 400 / 1 = 0.4 s, 400000 / 20 and
    // 380000 / 19 both 20.0 s.
    const Case cases[] = {
        {{}, nullptr},
        {{{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 400}, "durations: mean 0.4 s, 95 % within 0.5 s"},
        // 19 of 20 is 95 %: the twentieth may lie beyond.
        {{{0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 1}, 400000}, "durations: mean 20.0 s, 95 % within 5 s"},
        // 18 of 19 is less.
        {{{0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 1}, 380000}, "durations: mean 20.0 s, over 5 % longer than 300 s"},
        {{{0, 0, 0, 18, 0, 0, 0, 1, 0, 0, 0}, 380000}, "durations: mean 20.0 s, 95 % within 60 s"},
    };
    for (const Case& c : cases) {
        StatusSnapshot s;
        s.operationDurations = c.durations;
        const std::string text = statusSummary(s);
        // Later summary lines are indented by eighteen spaces, so the durations line is searched
        // with that indent and its line end.
        if (c.line)
            EXPECT_NE(text.find(std::string("\n                  ") + c.line + "\n"), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("durations:"), std::string::npos) << text;
    }
}

} // namespace
