// The real kiv_proxy against the terminal simulator, which answers at once:
// time of a sale on the cashier port, goodput of a host connection relaying
// a download to the terminal, and processor time and memory of the idle
// service with the terminal connected. The same sales through socat and a
// pty give the baseline any relay costs; through packet_relay, the least a
// relay of the terminal's packets costs. socat's idle processor time is
// measured beside the service's. With --capture, spaced sales with and without
// `kiv_proxy capture` running show what a capture costs. The back-to-back
// sales also tell what a sale costs: processor time, read and write calls and
// context switches from /proc, untraced, beside what the same sales cost
// packet_relay, and with --strace every system call of every thread over 1000
// more. The report ends with one table: each figure beside its goal.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/DownloadMeter.h"
#include "bench/PacketRelay.h"
#include "bench/ProcessUsage.h"
#include "bench/SaleAnswer.h"
#include "bench/SaleTiming.h"
#include "bench/ServiceStart.h"
#include "bench/SocatRelay.h"
#include "bench/SyscallCounter.h"
#include "tests/service/RunningService.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv_bench::DownloadMeter;
using kiv_bench::PacketRelay;
using kiv_bench::SaleTimes;
using kiv_bench::SocatRelay;
using kiv_test::RunningService;

namespace {

constexpr uint64_t kDownloadId = 1;
constexpr size_t kDownloadBytes = 2 << 20;
constexpr auto kDownloadLimit = 60s;
// The service pauses its relay for 100 ms after every sixth chunk.
constexpr int kChunksPerPause = 6;
constexpr double kPauseSeconds = 0.1;
// Logged by a sale that arrived before the one before had ended.
const char* const kWaitedLine = "[Event client] Last operation in process, start waiting";
// Gaps this long are the pause; chunks of a burst follow each other far faster.
constexpr auto kPauseFloor = 50ms;

struct Options {
    std::optional<int> bufferSize; // BufferSize of the configuration; the service's default otherwise
    int idleSeconds = 60;
    std::string metricsFile; // MetricsFile of the configuration; off when empty
    bool capture = false; // spaced sales with and without `kiv_proxy capture` running
    bool strace = false; // back-to-back sales once more, their system calls counted
};

// One row of the closing table; a figure that could not be measured is not met.
struct Figure {
    std::string name;
    std::string measured;
    std::string goal;
    bool met = false;
    bool information = false; // no goal: beside the goals, to read them by
};

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

void printFigures(const std::vector<Figure>& figures)
{
    std::printf("\n%-72s %-14s %-14s %s\n", "figure", "measured", "goal", "met");
    for (const auto& figure : figures)
        std::printf("%-72s %-14s %-14s %s\n", figure.name.c_str(), figure.measured.c_str(), figure.goal.c_str(),
                    figure.information ? "" : figure.met ? "yes" : "NO");
}

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// The last line tells how often the service had not yet ended the sale before.
void printProxySales(RunningService& service, const SaleTimes& sales, size_t waitedBefore)
{
    kiv_bench::printSales(sales);
    std::printf("  %-48s %zu\n", "sales that waited for the one before",
                service.logCount(kWaitedLine) - waitedBefore);
}

// What back-to-back sales cost the process that relayed them, per sale,
// untraced: processor time, read and write calls of every thread (ended
// ones too), and context switches of the living threads (the threads of
// both relays measured live on between sales).
struct SaleCost {
    double processorMs = 0;
    double reads = 0;
    double writes = 0;
    double voluntary = 0;
    double involuntary = 0;
};

std::optional<SaleCost> costPerSale(pid_t pid, const std::optional<kiv_bench::ProcessUsage>& before,
                                    const SaleTimes& sales)
{
    const auto after = kiv_bench::processUsage(pid);
    if (!before || !after || sales.tried == 0)
        return std::nullopt;
    const auto perSale = [&sales](double from, double to) { return (to - from) / sales.tried; };
    return SaleCost{perSale(before->runSeconds, after->runSeconds) * 1e3,
                    perSale(before->readCalls, after->readCalls), perSale(before->writeCalls, after->writeCalls),
                    perSale(before->voluntarySwitches, after->voluntarySwitches),
                    perSale(before->involuntarySwitches, after->involuntarySwitches)};
}

void printCost(const char* who, const SaleCost& cost)
{
    const std::string name = who;
    std::printf("  %-48s %.3f ms\n", (name + " processor time per sale").c_str(), cost.processorMs);
    std::printf("  %-48s %.2f / %.2f\n", (name + " read / write calls per sale").c_str(), cost.reads, cost.writes);
    std::printf("  %-48s %.2f / %.2f\n", (name + " switches per sale, vol. / invol.").c_str(), cost.voluntary,
                cost.involuntary);
}

// Back to back, as a busy till or a retrying POS sends them: a connection
// arrives while the service may not yet have seen the one before close.
// True when every sale was answered; `cost` is what they cost the service.
bool measureBackToBack(RunningService& service, pid_t servicePid, std::vector<Figure>& figures,
                       std::optional<SaleCost>& cost)
{
    constexpr double kSlowMs = 50;
    const size_t waitedBefore = service.logCount(kWaitedLine);
    const auto before = kiv_bench::processUsage(servicePid);
    const auto sales = kiv_bench::timeSales({{service.cashierPort()}}, kiv_bench::Pace::BackToBack).front();
    cost = costPerSale(servicePid, before, sales);
    printProxySales(service, sales, waitedBefore);
    if (sales.complete() && !sales.milliseconds.empty()) {
        const size_t slow = sales.over(kSlowMs);
        const double spread = sales.percentile99() / sales.median();
        figures.push_back({"back-to-back sales over 50 ms (of 1000)", std::to_string(slow), "0", slow == 0});
        figures.push_back({"back-to-back 99th percentile / median", format("%.2f", spread), "<= 2.5", spread <= 2.5});
    } else {
        figures.push_back({"back-to-back sales (not all answered)", "-", "", false});
    }
    if (!cost)
        return false;
    printCost("kiv_proxy", *cost);
    figures.push_back({"processor time per sale (" + std::to_string(kiv_bench::saleRequest().size()) +
                           "-byte requests)",
                       format("%.3f ms", cost->processorMs), "<= 0.07 ms", cost->processorMs <= 0.07});
    figures.push_back({"read and write calls per sale (syscr " + format("%.2f", cost->reads) + " + syscw " +
                           format("%.2f", cost->writes) + ", no tracer)",
                       format("%.2f", cost->reads + cost->writes), "<= 10", cost->reads + cost->writes <= 10});
    figures.push_back({"voluntary context switches per sale (involuntary " + format("%.2f", cost->involuntary) + ")",
                       format("%.2f", cost->voluntary), "<= 3", cost->voluntary <= 3});
    return sales.complete();
}

// The same back-to-back sales through packet_relay: what carrying a sale's
// packets costs at the least on this host, beside what kiv_proxy costs.
// True when every sale was answered.
bool compareBackToBackCost(const PacketRelay& relay, const std::optional<SaleCost>& proxy,
                           std::vector<Figure>& figures)
{
    std::printf("packet_relay, the same back-to-back sales\n");
    const auto before = kiv_bench::processUsage(relay.pid());
    const auto sales = kiv_bench::timeSales({{relay.port()}}, kiv_bench::Pace::BackToBack).front();
    const auto cost = costPerSale(relay.pid(), before, sales);
    kiv_bench::printSales(sales);
    if (sales.complete() && !sales.milliseconds.empty())
        figures.push_back({"back-to-back 99th percentile / median of packet_relay",
                           format("%.2f", sales.percentile99() / sales.median()), "", false, true});
    if (!cost || !proxy)
        return sales.complete();
    printCost("packet_relay", *cost);
    const auto ratio = [](double proxyFigure, double relayFigure) {
        return relayFigure > 0 ? format("%.2f", proxyFigure / relayFigure) : std::string("-");
    };
    figures.push_back({"processor time per sale, kiv_proxy / packet_relay (" + format("%.3f ms", cost->processorMs) +
                           ")",
                       ratio(proxy->processorMs, cost->processorMs), "", false, true});
    figures.push_back({"voluntary switches per sale, kiv_proxy / packet_relay (" + format("%.2f", cost->voluntary) +
                           ")",
                       ratio(proxy->voluntary, cost->voluntary), "", false, true});
    return sales.complete();
}

// The same back-to-back sales with strace counting every call of every
// thread; only the counts are taken, the times are the tracer's.
bool measureTracedSales(RunningService& service, pid_t servicePid, std::vector<Figure>& figures)
{
    constexpr double kGoal = 20;
    const std::string name = "system calls per sale, every thread (strace)";
    const std::string goal = format("<= %.0f", kGoal);
    std::printf("kiv_proxy system calls per back-to-back sale, every thread (strace -f)\n");
    std::optional<kiv_bench::SyscallCounter> counter;
    try {
        counter.emplace(servicePid);
    } catch (const std::exception& e) {
        std::printf("  %-48s %s\n", "strace not attached", e.what());
        figures.push_back({name, "-", goal, false});
        return false;
    }
    const auto sales = kiv_bench::timeSales({{service.cashierPort()}}, kiv_bench::Pace::BackToBack).front();
    const auto counts = counter->stop();
    if (!counts || sales.tried == 0) {
        std::printf("  %-48s\n", "no strace summary");
        figures.push_back({name, "-", goal, false});
        return false;
    }
    const auto perSale = [&](long calls) { return static_cast<double>(calls) / sales.tried; };
    for (const auto& [call, calls] : counts->byName)
        std::printf("  %-48s %.2f\n", call.c_str(), perSale(calls));
    std::printf("  %-48s %.2f\n", "total", perSale(counts->total));
    std::printf("  %-48s %zu of %d\n", "sales answered", sales.milliseconds.size(), sales.tried);
    const double total = perSale(counts->total);
    figures.push_back({name + (sales.complete() ? "" : " (not all answered)"), format("%.2f", total), goal,
                       sales.complete() && total <= kGoal});
    return sales.complete();
}

bool measureDownload(RunningService& service, DownloadMeter& meter, pid_t servicePid, std::vector<Figure>& figures)
{
    auto& terminal = service.terminal();
    const std::string& serial = terminal.options().serialNumber;
    LoopbackServer host;
    try {
        kiv_test::TerminalConnection opened(service, kDownloadId, host.port());
    } catch (const std::exception& e) {
        std::printf("  %-48s %s\n", "download not started", e.what());
        return false;
    }
    auto connection = host.accept();
    if (!connection)
        return false;

    const std::vector<uint8_t> data(kDownloadBytes, 0xA5);
    const auto start = Clock::now();
    auto sender = std::async(std::launch::async, [&] {
        try {
            connection->send(data);
        } catch (const std::exception&) {
            // The service closed the connection early; the count shows it.
        }
    });
    const auto end = meter.waitFor(data.size(), kDownloadLimit);
    terminal.send(terminal_sim::connectionStatus(kDownloadId, Proxy::PMT_CONNECTION_CONTROL,
                                                 terminal_sim::statusClosed, serial));
    // A service that neither reads nor closes would hold the send for ever.
    if (sender.wait_for(10s) != std::future_status::ready)
        kill(servicePid, SIGKILL);
    sender.wait();
    if (!end) {
        std::printf("  %-48s %zu of %zu B\n", "download did not complete, arrived", meter.bytes(), data.size());
        return false;
    }

    const double goodput = static_cast<double>(data.size()) / secondsBetween(start, *end);
    const size_t chunk = meter.largestChunk();
    const double cap = kChunksPerPause * static_cast<double>(chunk) / kPauseSeconds;
    std::printf("  %-48s %zu B in %zu-byte chunks\n", "download", data.size(), chunk);
    std::printf("  %-48s %.0f B/s\n", "download goodput, whole", goodput);
    std::printf("  %-48s %.0f B/s\n", "cap: 6 chunks per 100 ms pause", cap);
    const auto pace = meter.steadyPace(kPauseFloor);
    if (!pace) {
        std::printf("  %-48s\n", "download too short for two pauses");
        figures.push_back({"download goodput against the cap", "-", ">= 98 %", false});
        return false;
    }
    // The whole includes the first reads racing the host's first send.
    std::printf("  %-48s %.0f B/s\n", "download goodput, from the first pause on", pace->bytesPerSecond);
    std::printf("  %-48s %.3f ms / %.3f ms\n", "median gap in a burst / across a pause", pace->burstGapMs,
                pace->pauseMs);
    const double share = pace->bytesPerSecond / cap;
    std::printf("  %-48s %.1f %%\n", "goodput / cap", 100.0 * share);
    figures.push_back({"download goodput against the cap", format("%.1f %%", 100.0 * share), ">= 98 %", share >= 0.98});
    return true;
}

// A relay, or nothing when it does not listen (reported under `name`).
template <typename Relay, typename... Arguments>
std::unique_ptr<Relay> startRelay(const char* name, Arguments&&... arguments)
{
    try {
        return std::make_unique<Relay>(std::forward<Arguments>(arguments)...);
    } catch (const std::exception& e) {
        std::printf("  %-48s %s\n", (std::string(name) + " not started").c_str(), e.what());
        return nullptr;
    }
}

// Prints the two side by side; the ratio of the medians, nothing when either
// has no sale answered.
std::optional<double> compareSales(const SaleTimes& first, const SaleTimes& second, const char* heading,
                                   const std::string& names = "kiv_proxy / socat")
{
    if (first.milliseconds.empty() || second.milliseconds.empty())
        return std::nullopt;
    std::printf("%s\n", heading);
    std::printf("  %-48s %.3f ms / %.3f ms\n", ("sale median, " + names).c_str(), first.median(), second.median());
    std::printf("  %-48s %.3f ms / %.3f ms\n", ("sale 99th percentile, " + names).c_str(), first.percentile99(),
                second.percentile99());
    std::printf("  %-48s %.2f\n", ("ratio of medians (" + names + ")").c_str(), first.median() / second.median());
    std::printf("  %-48s %.2f\n", ("ratio of 99th percentiles (" + names + ")").c_str(),
                first.percentile99() / second.percentile99());
    return first.median() / second.median();
}

void addRatioGoal(const std::string& name, std::optional<double> ratio, double limit, std::vector<Figure>& figures)
{
    figures.push_back({name, ratio ? format("%.2f", *ratio) : "-", format("<= %.2f", limit), ratio && *ratio <= limit});
}

void printIdleUse(const std::string& who, double used, double elapsed, const char* note)
{
    std::printf("  %-48s %.0f ms\n", (who + " processor time").c_str(), used * 1e3);
    std::printf("  %-48s %.3f %%%s\n", (who + " share of one core").c_str(), 100.0 * used / elapsed, note);
}

// Both over the same window: kiv_proxy with the terminal connected, socat
// listening with no connection.
bool measureIdle(RunningService& service, pid_t servicePid, const SocatRelay* relay, int seconds, bool metrics,
                 std::vector<Figure>& figures)
{
    std::this_thread::sleep_for(1s); // the last connections end first
    const unsigned answeredBefore = service.terminal().stats().keepAliveAnswers;
    const auto before = kiv_bench::processUsage(servicePid);
    const auto relayBefore = relay ? kiv_bench::processUsage(relay->pid()) : std::nullopt;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = kiv_bench::processUsage(servicePid);
    const auto relayAfter = relay ? kiv_bench::processUsage(relay->pid()) : std::nullopt;
    const double elapsed = secondsBetween(start, Clock::now());
    std::printf("idle over %d s\n", seconds);
    std::printf("  %-48s %u\n", "kiv_proxy keep-alives answered",
                service.terminal().stats().keepAliveAnswers - answeredBefore);
    if (before && after) {
        const double share = 100.0 * (after->runSeconds - before->runSeconds) / elapsed;
        printIdleUse("kiv_proxy", after->runSeconds - before->runSeconds, elapsed, "");
        std::printf("  %-48s %ld KiB (%ld KiB at the start)\n", "kiv_proxy resident memory", after->rssKiB,
                    before->rssKiB);
        figures.push_back({"idle, " + std::to_string(seconds) + " s with keep-alives every 5 s" +
                               (metrics ? ", metrics file" : "") + " (share of a core)",
                           format("%.3f %%", share), "<= 0.05 %", share <= 0.05});
        constexpr long kMemoryGoalKiB = 6 * 1024;
        figures.push_back({"resident memory, idle", std::to_string(after->rssKiB) + " KiB", "<= 6144 KiB",
                           after->rssKiB <= kMemoryGoalKiB});
    }
    if (relayBefore && relayAfter)
        printIdleUse("socat", relayAfter->runSeconds - relayBefore->runSeconds, elapsed, "");
    return before && after && relayBefore && relayAfter;
}

// `second`'s sales added to `first`'s.
void addSales(SaleTimes& first, const SaleTimes& second)
{
    first.planned += second.planned;
    first.tried += second.tried;
    first.milliseconds.insert(first.milliseconds.end(), second.milliseconds.begin(), second.milliseconds.end());
    std::sort(first.milliseconds.begin(), first.milliseconds.end());
}

// Spaced sales without a capture and with `kiv_proxy capture` writing a
// file, in the order without, with, with, without, so that a host growing
// busier or quieter weighs on both alike: the ratio of the medians is what a
// capture costs a sale.
bool measureCapture(RunningService& service, std::vector<Figure>& figures)
{
    TempDir dir;
    SaleTimes without, with;
    bool ended = true;
    for (const bool capturing : {false, true, true, false}) {
        if (!capturing) {
            addSales(without, kiv_bench::timeSales({{service.cashierPort()}}).front());
            continue;
        }
        const size_t began = service.logCount("[Status] Capture of the line began");
        kiv_test::ChildProcess capture({kiv_test::serviceBinary(), "capture", dir.path() + "/line.pcapng"}, dir.path());
        if (!service.waitLog("[Status] Capture of the line began", began + 1)) {
            std::printf("  %-48s %s\n", "kiv_proxy capture did not start", capture.err().c_str());
            figures.push_back({"sale median with a capture / without", "-", "<= 1.10", false});
            return false;
        }
        addSales(with, kiv_bench::timeSales({{service.cashierPort()}}).front());
        ::kill(capture.pid(), SIGINT);
        ended = capture.waitExit(5s) && capture.status() == 0 && ended;
    }
    struct stat written {};
    ::stat((dir.path() + "/line.pcapng").c_str(), &written);
    std::printf("  %-48s %lld bytes%s\n", "capture file of 500 sales", static_cast<long long>(written.st_size),
                ended ? "" : " (a capture did not end in order)");
    const std::optional<double> ratio =
        compareSales(with, without, "kiv_proxy, spaced sales with a capture running and without",
                     "with / without a capture");
    addRatioGoal("sale median with a capture / without", ratio, 1.1, figures);
    return ended && with.complete() && without.complete();
}

// The service's log outlives its directory when something failed, for the
// failed sale's lines.
void keepServiceLog(const RunningService& service)
{
    const char* const kept = "service_bench-kiv_proxy.log";
    kiv_test::writeFile(kept, service.log());
    std::printf("\nkiv_proxy's log of this run is in %s\n", kept);
}

std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const bool capture = std::strcmp(argv[i], "--capture") == 0;
        if (capture || std::strcmp(argv[i], "--strace") == 0) {
            (capture ? options.capture : options.strace) = true;
            --i;
            continue;
        }
        if (i + 1 == argc)
            return std::nullopt;
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--metrics-file") == 0 && argv[i + 1][0] == '/')
            options.metricsFile = argv[i + 1];
        else if (std::strcmp(argv[i], "--buffer-size") == 0 && value > 0)
            options.bufferSize = value;
        else if (std::strcmp(argv[i], "--idle-seconds") == 0 && value > 0)
            options.idleSeconds = value;
        else
            return std::nullopt;
    }
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--buffer-size BYTES] [--idle-seconds N] [--metrics-file ABSOLUTE_PATH] [--capture] [--strace]\n"
                     "KIV_PROXY_BIN in the environment names another kiv_proxy to measure\n", argv[0]);
        return 2;
    }

    auto terminalOptions = RunningService::quietTerminal();
    terminalOptions.keepAliveInterval = 5s; // as a real terminal
    DownloadMeter meter(kDownloadId);
    RunningService service(terminalOptions);
    kiv_bench::answerSalesAtOnce(service.terminal());
    service.terminal().addMessageHandler(meter.handler());

    std::map<std::string, std::string> settings = {{"LogLevel", "2"}}; // info, the service's own default
    if (options->bufferSize)
        settings["BufferSize"] = std::to_string(*options->bufferSize);
    if (!options->metricsFile.empty())
        settings["MetricsFile"] = options->metricsFile;
    const pid_t servicePid = kiv_bench::startService(service, settings) ? service.pid() : -1;
    if (servicePid < 0) {
        std::fprintf(stderr, "kiv_proxy did not start\n%s", service.log().c_str());
        return 1;
    }

    std::vector<Figure> figures;
    std::printf("kiv_proxy end to end, terminal simulator answering at once\n");
    std::printf("  %-48s %s\n", "service measured", kiv_test::serviceBinary().c_str());
    const auto packetRelay = startRelay<PacketRelay>("packet_relay"); // with a terminal of its own
    std::optional<SaleCost> proxyCost;
    bool complete = measureBackToBack(service, servicePid, figures, proxyCost);
    if (packetRelay)
        complete = compareBackToBackCost(*packetRelay, proxyCost, figures) && complete;
    complete = (!options->strace || measureTracedSales(service, servicePid, figures)) && complete;
    complete = measureDownload(service, meter, servicePid, figures) && complete;

    // Spaced sales take kiv_proxy, socat and packet_relay in turns: the ratios compare
    // sales made under the same load of the host.
    using kiv_bench::Connections;
    const auto startSocat = [] {
        return startRelay<SocatRelay>("socat", kiv_bench::saleRequest().size(), kiv_bench::saleAnswer());
    };
    const auto relay = startSocat();
    const auto keptRelay = startSocat(); // a pty of its own: no child of the other can take its answers
    std::vector<kiv_bench::SaleRoute> routes = {{service.cashierPort()}, {service.cashierPort(), Connections::Kept}};
    const SaleTimes none; // of a relay that did not start
    std::optional<size_t> socatAt, packetAt; // where each relay's two routes start
    if (relay && keptRelay) {
        socatAt = routes.size();
        routes.push_back({relay->port()});
        routes.push_back({keptRelay->port(), Connections::Kept});
    }
    if (packetRelay) {
        packetAt = routes.size();
        routes.push_back({packetRelay->port()});
        routes.push_back({packetRelay->port(), Connections::Kept});
    }
    const size_t waitedBefore = service.logCount(kWaitedLine);
    const auto spaced = kiv_bench::timeSales(routes);
    const SaleTimes& socat = socatAt ? spaced[*socatAt] : none;
    const SaleTimes& socatKept = socatAt ? spaced[*socatAt + 1] : none;
    const SaleTimes& packets = packetAt ? spaced[*packetAt] : none;
    const SaleTimes& packetsKept = packetAt ? spaced[*packetAt + 1] : none;
    std::printf("kiv_proxy, spaced sales taken in turn with socat's and packet_relay's\n");
    printProxySales(service, spaced[0], waitedBefore);
    kiv_bench::printSales(spaced[1]);
    std::printf("socat relaying a TCP port to a pty, its far end answering at once\n");
    for (const SaleTimes* sales : {&socat, &socatKept})
        if (sales->planned > 0)
            kiv_bench::printSales(*sales);
    std::printf("packet_relay carrying a TCP port to a terminal simulator as packets, answered at once\n");
    for (const SaleTimes* sales : {&packets, &packetsKept})
        if (sales->planned > 0)
            kiv_bench::printSales(*sales);
    complete = socatAt && packetAt && complete;
    for (const auto& sales : spaced)
        complete = sales.complete() && complete;
    compareSales(spaced[0], socat, "kiv_proxy against socat, a connection per sale for both");
    compareSales(spaced[0], socatKept,
                 "kiv_proxy, a connection per sale, against socat keeping one (the least a relay costs)");
    compareSales(spaced[1], socatKept, "kiv_proxy against socat, both keeping one connection (the relay alone)");
    // What no relay of packets goes below on this host, and what the service adds to it.
    compareSales(packets, socat, "packet_relay against socat, a connection per sale for both", "packet_relay / socat");
    compareSales(packets, socatKept, "packet_relay, a connection per sale, against socat keeping one",
                 "packet_relay / socat");
    addRatioGoal("sale median against packet_relay, a connection per sale",
                 compareSales(spaced[0], packets, "kiv_proxy against packet_relay, a connection per sale for both",
                              "kiv_proxy / packet_relay"),
                 1.1, figures);
    addRatioGoal("sale median against packet_relay over one kept connection",
                 compareSales(spaced[1], packetsKept, "kiv_proxy against packet_relay, both keeping one connection",
                              "kiv_proxy / packet_relay"),
                 1.2, figures);

    if (options->capture)
        complete = measureCapture(service, figures) && complete;
    complete = measureIdle(service, servicePid, relay.get(), options->idleSeconds,
                           !options->metricsFile.empty(), figures) && complete;
    printFigures(figures);
    if (!complete)
        keepServiceLog(service);
    return complete ? 0 : 1;
}
