// Sales over the cashier port one after another for a fixed time, while the
// terminal simulator refuses frames, withholds acknowledgements, corrupts
// checks, delays its line, is unplugged every 20 seconds and re-plugged
// quickly at random, the service is stopped or killed and started again
// every 20 seconds and, on request, the terminal answers some operations
// late. Every sale must end answered, closed by the service with a logged
// reason or cut by a SIGKILL, or refused before anything of it was sent
// while the service restarted, and then retried; a SIGTERM must let the sale
// in process end; no late answer may reach a later sale; every restarted
// service must serve within 2 s; the service must not end by itself, and
// its last process must hold no more descriptors, threads or memory at the
// end than after its first sales, within a small bound.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "bench/FaultInjector.h"
#include "bench/LogFollower.h"
#include "bench/ProcessUsage.h"
#include "bench/ServiceRestarts.h"
#include "bench/ServiceStart.h"
#include "bench/SoakSale.h"
#include "tests/service/RunningService.h"
#include "tests/support/Process.h"
#include "tools/terminal-sim/PaymentApplication.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv_bench::SaleOutcome;
using kiv_bench::SaleResult;

namespace {

constexpr int kDefaultSeconds = 120;
// Longer than an unplug, the service finding the terminal again and the
// terminal offering its answer anew. Also the longest a sale in process
// holds a stop by SIGTERM, which waits for it (the service for up to 90 s):
// it ends answered, given up at once when the terminal holds its answer
// back (the late answers), or with this patience, when its connection
// closes and the service ends the operation.
constexpr auto kPatience = 60s;
constexpr auto kBetweenSales = 20ms;
constexpr auto kAfterFailedSale = 250ms;
constexpr auto kReasonLogged = 2s;
constexpr auto kRecoveryLimit = 60s;
constexpr int kRecoverySales = 3;
constexpr auto kSettleLimit = 15s;
constexpr long kDescriptorGrowth = 2;
constexpr long kThreadGrowth = 2;
constexpr long kMemoryGrowthKiB = 4096;
// Shown of the log when a sale failed or a restarted service served too late.
constexpr int kLogLinesShown = 60;

// What the service logs when a request could not be written to the
// terminal. When the terminal may have it all the same, the service keeps the
// connection open for its answer until the point of sale gives up.
const char* const kWriteError = "[Event client] SerialPort write PMT_EVENT_DATA error";
// What the service logs when it closes a cashier connection unanswered.
const char* const kClosingReasons[] = {
    kWriteError,
    "[Event client] EventClient exception",
    "[Event client] Last operation still in process, close connection",
};
// What it logs when it drops an answer whose cashier connection is gone.
const char* const kLateAnswerDropped = "Answer for a finished operation";
// What it logs once a connection took up its operation: from then on its
// request may reach the terminal. A connection closed before, as a
// stopping service does, had nothing sent.
const char* const kOperationTakenUp = "[Event client] Run listen socket";
const char* const kRefusedByStop = "[Event client] The service is stopping, close connection";

struct Options {
    int seconds = kDefaultSeconds;
    uint32_t seed = std::random_device{}();
    int lateAnswersPercent = 0; // of the answers in the second half of the run
};

struct Counts {
    unsigned answered = 0;
    unsigned closedWithReason = 0;
    unsigned cutByKill = 0;
    unsigned cutByTerm = 0;
    unsigned refusedByRestart = 0; // retried, so no sale of their own
    unsigned refusedByStop = 0;    // among refusedByRestart
    unsigned givenUp = 0;
    unsigned unknownDelivery = 0; // no answer after a write error that left it open
    unsigned lost = 0;
    unsigned otherAnswers = 0;
    unsigned lateAnswersReached = 0; // among otherAnswers
    unsigned lateAnswersDropped = 0;
    unsigned total() const
    {
        return answered + closedWithReason + cutByKill + cutByTerm + givenUp + unknownDelivery + lost + otherAnswers;
    }
};

bool holdsReason(const std::string& log)
{
    for (const char* reason : kClosingReasons)
        if (log.find(reason) != std::string::npos)
            return true;
    return false;
}

size_t occurrences(const std::string& text, const char* part)
{
    size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The sales, one after another, and what became of them.
class Sales {
public:
    Sales(int port, kiv_bench::ServiceRestarts& restarts, terminal_sim::PaymentApplication& payments,
          const std::string& logsDir)
        : _port(port), _restarts(restarts), _payments(payments), _log(logsDir)
    {
    }

    // Sales from now on are counted; those before only show the service works.
    void startCounting() { _counting = true; }

    // One sale, tried again while a restart refuses it, within the patience.
    SaleOutcome next()
    {
        ++_number;
        _logOfThisSale.clear();
        for (const auto giveUpAt = Clock::now() + kPatience;;) {
            const Clock::time_point began = Clock::now();
            const unsigned heldBefore = _payments.answersHeldBack();
            const SaleResult sale = kiv_bench::runSale(_port, _number, kPatience, [&] {
                return _payments.answersHeldBack() != heldBefore;
            });
            const std::optional<int> stop =
                sale.outcome == SaleOutcome::Closed ? _restarts.stopDuring(began, Clock::now()) : std::nullopt;
            std::string logged = _readLog();
            const bool refused = _refusedByRestart(sale.outcome, began, stop, logged);
            if (refused && Clock::now() < giveUpAt) {
                ++_counts.refusedByRestart;
                if (logged.find(kRefusedByStop) != std::string::npos)
                    ++_counts.refusedByStop;
                std::this_thread::sleep_for(kAfterFailedSale); // as a cashier trying again
                continue;
            }
            std::optional<std::chrono::milliseconds> slowRestart;
            if (sale.outcome == SaleOutcome::Answered || sale.outcome == SaleOutcome::GivenUp)
                slowRestart = _restarts.served(began);
            if (sale.outcome == SaleOutcome::Answered)
                _noteAnswered();
            if (_counting)
                _count(sale, refused, stop, std::move(logged));
            if (slowRestart)
                _showSlowRestart(*slowRestart);
            if (sale.outcome == SaleOutcome::GivenUp)
                _heldSale = _number;
            std::this_thread::sleep_for(sale.outcome == SaleOutcome::Answered ? kBetweenSales : kAfterFailedSale);
            return sale.outcome;
        }
    }

    // True once kRecoverySales sales in a row were answered.
    bool answered()
    {
        const auto deadline = Clock::now() + kRecoveryLimit;
        for (int inARow = 0; Clock::now() < deadline;) {
            inARow = next() == SaleOutcome::Answered ? inARow + 1 : 0;
            if (inARow == kRecoverySales)
                return true;
        }
        return false;
    }

    // The end of what the service logged since the last sale began.
    void showLogEnd()
    {
        _readLog();
        std::printf("  the service logged:\n");
        _showLogEnd();
    }

    const Counts& counts() const { return _counts; }
    // The process the usage was first read of, after its first sales.
    pid_t usagePid() const { return _usagePid; }
    const std::optional<kiv_bench::ProcessUsage>& usageAtStart() const { return _usageAtStart; }

private:
    // Nothing of the sale was sent: nothing listened while the service
    // restarted, or the stopping service closed the connection before it
    // took up the operation.
    bool _refusedByRestart(SaleOutcome outcome, Clock::time_point began, std::optional<int> stop,
                           const std::string& logged)
    {
        if (outcome == SaleOutcome::Refused)
            return _restarts.downSince(began);
        return outcome == SaleOutcome::Closed && stop && logged.find(kOperationTakenUp) == std::string::npos;
    }

    // `refused`: by restarts for the whole patience; `stop`: the signal of
    // the stop the sale ran into; `logged`: what the service logged while
    // the sale was made.
    void _count(const SaleResult& sale, bool refused, std::optional<int> stop, std::string logged)
    {
        if (refused) {
            ++_counts.lost;
            std::printf("  sale %u: refused while the service restarted, for %lld s; the service logged:\n", _number,
                        static_cast<long long>(kPatience.count()));
            _showLogEnd();
            return;
        }
        switch (sale.outcome) {
        case SaleOutcome::Answered:
            ++_counts.answered;
            return;
        case SaleOutcome::GivenUp:
            ++_counts.givenUp;
            return;
        case SaleOutcome::OtherAnswer:
            ++_counts.otherAnswers;
            if (_heldSale && kiv_bench::namesSale(sale.answer, *_heldSale)) {
                ++_counts.lateAnswersReached;
                std::printf("  sale %u: answered with sale %u's late answer\n", _number, *_heldSale);
                return;
            }
            break;
        case SaleOutcome::Closed:
            // A SIGKILL may cut the sale in process; an orderly stop lets it end.
            if (stop == SIGKILL) {
                ++_counts.cutByKill;
                return;
            }
            if (stop) {
                ++_counts.cutByTerm;
                std::printf("  sale %u: cut by a SIGTERM; the service logged:\n", _number);
                _showLogEnd();
                return;
            }
            if (kiv_test::waitFor([&] { return holdsReason(logged += _readLog()); }, kReasonLogged)) {
                ++_counts.closedWithReason;
                return;
            }
            ++_counts.lost;
            break;
        case SaleOutcome::NoAnswer:
            if (logged.find(kWriteError) != std::string::npos) {
                ++_counts.unknownDelivery;
                std::printf("  sale %u: no answer after a write of unknown outcome\n", _number);
                return;
            }
            ++_counts.lost;
            break;
        case SaleOutcome::Refused: // nothing listened, and no restart explains it
            ++_counts.lost;
            break;
        }
        std::printf("  sale %u: %s; the service logged:\n", _number, kiv_bench::describe(sale.outcome));
        _showLogEnd();
    }

    // Whole lines of the log since the last read; counts the late answers dropped.
    std::string _readLog()
    {
        std::string text = _log.next();
        _counts.lateAnswersDropped += static_cast<unsigned>(occurrences(text, kLateAnswerDropped));
        _logOfThisSale += text;
        return text;
    }

    // A restarted service took too long to serve this sale.
    void _showSlowRestart(std::chrono::milliseconds took)
    {
        std::printf("  sale %u, the first of a restarted service, after %lld ms; the service logged:\n", _number,
                    static_cast<long long>(took.count()));
        _showLogEnd();
    }

    // The end of what the service logged from the sale before to this one:
    // where the time went, or why the sale failed.
    void _showLogEnd()
    {
        size_t from = _logOfThisSale.size();
        for (int lines = 0; lines <= kLogLinesShown && from != std::string::npos && from > 0; ++lines)
            from = _logOfThisSale.rfind('\n', from - 1);
        from = from == std::string::npos || from == 0 ? 0 : from + 1;
        std::printf("%s", _logOfThisSale.substr(from).c_str());
    }

    // The usage of each process is read once it answered its first sales.
    void _noteAnswered()
    {
        const pid_t pid = _restarts.pid();
        if (pid != _usagePid) {
            _usagePid = pid;
            _answeredByProcess = 0;
            _usageAtStart.reset();
        }
        if (++_answeredByProcess == kRecoverySales)
            _usageAtStart = kiv_bench::processUsage(pid);
    }

    const int _port;
    kiv_bench::ServiceRestarts& _restarts;
    terminal_sim::PaymentApplication& _payments;
    kiv_bench::LogFollower _log;
    std::string _logOfThisSale; // read while this sale was made
    unsigned _number = 0;
    bool _counting = false;
    std::optional<unsigned> _heldSale; // whose answer the terminal held back last
    Counts _counts;
    pid_t _usagePid = -1;
    unsigned _answeredByProcess = 0;
    std::optional<kiv_bench::ProcessUsage> _usageAtStart;
};

bool withinBounds(const kiv_bench::ProcessUsage& start, const kiv_bench::ProcessUsage& now)
{
    return now.descriptors <= start.descriptors + kDescriptorGrowth && now.threads <= start.threads + kThreadGrowth &&
           now.rssKiB <= start.rssKiB + kMemoryGrowthKiB;
}

std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    if (const char* seconds = std::getenv("KIV_SOAK_SECONDS"))
        options.seconds = std::atoi(seconds);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            options.seconds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seed") == 0)
            options.seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--late-answers") == 0)
            options.lateAnswersPercent = std::atoi(argv[i + 1]);
        else
            return std::nullopt;
    }
    if (argc % 2 == 0 || options.seconds <= 0 || options.lateAnswersPercent < 0 || options.lateAnswersPercent > 100)
        return std::nullopt;
    return options;
}

void printRow(const char* what, unsigned count)
{
    std::printf("  %-52s %u\n", what, count);
}

void printUsage(const char* what, long start, long end, const char* unit)
{
    std::printf("    %-50s %ld%s after its first sales, %ld%s at the end\n", what, start, unit, end, unit);
}

} // namespace

int main(int argc, char** argv)
{
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s [--seconds N] [--seed N] [--late-answers PERCENT]   (KIV_SOAK_SECONDS sets the "
                     "default of %d)\n",
                     argv[0], kDefaultSeconds);
        return 2;
    }

    auto terminalOptions = kiv_test::RunningService::quietTerminal();
    terminalOptions.keepAliveInterval = 5s; // as a real terminal
    kiv_test::RunningService service(terminalOptions);
    terminal_sim::PaymentApplication payments(service.terminal(), {});
    if (!kiv_bench::startService(service, {{"LogLevel", "2"}})) {
        std::fprintf(stderr, "kiv_proxy did not start\n%s", service.log().c_str());
        return 1;
    }
    kiv_bench::ServiceRestarts restarts(service, kPatience);
    Sales sales(service.cashierPort(), restarts, payments, service.logsDir());
    if (!sales.answered()) {
        std::fprintf(stderr, "no sale answered before the faults\n");
        return 1;
    }

    std::printf("soak: %d s of sales with faults, seed %u", options->seconds, options->seed);
    if (options->lateAnswersPercent > 0)
        std::printf(", %d%% of the answers late in the second half", options->lateAnswersPercent);
    std::printf("\n");
    std::optional<int> crashed;
    {
        kiv_bench::FaultInjector faults(service.terminal(), options->seed,
                                        [&restarts](int signal) { restarts.restart(signal); });
        faults.start();
        sales.startCounting();
        const auto begin = Clock::now();
        const auto end = begin + std::chrono::seconds(options->seconds);
        const auto lateFrom = begin + std::chrono::seconds(options->seconds) / 2;
        bool late = false;
        while (!crashed && Clock::now() < end) {
            if (!late && options->lateAnswersPercent > 0 && Clock::now() >= lateFrom) {
                payments.setLateAnswers(options->lateAnswersPercent / 100.0, options->seed);
                late = true;
            }
            sales.next();
            crashed = restarts.ended();
            if (crashed) {
                // Its last words, such as another instance holding the lock.
                const std::string out = kiv_test::readFile(service.directory() + "/stdout");
                std::printf("  the service ended with status %d; its output ends:\n%s\n", *crashed,
                            out.substr(out.size() - std::min<size_t>(out.size(), 600)).c_str());
                sales.showLogEnd();
            }
        }
        payments.setLateAnswers(0, 0);
        faults.stop();

        std::printf("  faults injected:\n");
        for (const auto& [fault, times] : faults.injected())
            std::printf("    %-50s %u\n", fault.c_str(), times);
    }

    const bool recovered = !crashed && sales.answered();
    const pid_t pid = restarts.pid();
    const auto& start = sales.usageAtStart();
    std::optional<kiv_bench::ProcessUsage> end;
    // Connection threads end a moment after their sale.
    kiv_test::waitFor(
        [&] { return start && (end = kiv_bench::processUsage(pid)) && withinBounds(*start, *end); }, kSettleLimit);

    const Counts& counts = sales.counts();
    const auto restarted = restarts.summary();
    printRow("sales", counts.total());
    printRow("answered", counts.answered);
    printRow("closed by the service with the logged error", counts.closedWithReason);
    printRow("cut by a SIGKILL", counts.cutByKill);
    printRow("cut by a SIGTERM", counts.cutByTerm);
    printRow("refused by a restart, nothing sent, tried again", counts.refusedByRestart);
    printRow("  of those, closed at once by the stopping service", counts.refusedByStop);
    printRow("given up: the terminal held the answer back", counts.givenUp);
    printRow("no answer after a write of unknown outcome", counts.unknownDelivery);
    printRow("lost without either", counts.lost);
    printRow("answered, but not with this sale's approval", counts.otherAnswers);
    printRow("  of those, with an earlier sale's late answer", counts.lateAnswersReached);
    printRow("late answers injected (sent after the next request)", payments.lateAnswersSent());
    printRow("late answers dropped by the service", counts.lateAnswersDropped);
    printRow("crashes", crashed ? 1 : 0);
    printRow("restarts", restarted.restarts);
    printRow("restarts that did not serve within 2 s", restarted.slow);
    std::printf("  %-52s %lld ms\n", "slowest restart to its first sale", static_cast<long long>(restarted.slowest.count()));
    std::printf("  %-52s %lld ms\n", "slowest stop, from its signal to the end",
                static_cast<long long>(restarted.slowestStop.count()));
    const std::string overLimit =
        "stops not ended within " + std::to_string(restarts.stopLimit().count()) + " s, killed";
    printRow(overLimit.c_str(), restarted.stopsOverLimit);
    std::printf("  %-52s %s\n", "answered again after the faults", recovered ? "yes" : "no");
    if (start && end && pid == sales.usagePid()) {
        std::printf("  usage of the last service process (%d):\n", static_cast<int>(pid));
        printUsage("open descriptors", start->descriptors, end->descriptors, "");
        printUsage("threads", start->threads, end->threads, "");
        printUsage("resident memory", start->rssKiB, end->rssKiB, " KiB");
    }
    const bool passed = counts.lost == 0 && counts.otherAnswers == 0 && counts.cutByTerm == 0 && !crashed &&
                        counts.answered > 0 && restarted.slow == 0 && restarted.stopsOverLimit == 0 && recovered &&
                        start && end && pid == sales.usagePid() && withinBounds(*start, *end);
    std::printf("  %-52s %s\n", "verdict", passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
}
