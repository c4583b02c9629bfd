#include "bench/SaleTiming.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "bench/SaleAnswer.h"
#include "tests/support/LoopbackClient.h"

namespace kiv_bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSpacedSales = 500;
constexpr int kBackToBackSales = 1000;
// As between two customers: the relay has ended the operation before.
constexpr auto kBetweenSales = 20ms;
constexpr auto kSalesLimit = 120s; // for the sales of one route
// Sales are made in turns of this many on each route: a route's sales follow
// each other as when it is measured alone, and a host busier at one moment
// than at another weighs on every route alike. A kept connection lasts a turn.
constexpr int kSalesPerTurn = 50;

// What came instead of the answer, its start printable.
std::string failureOf(const std::vector<uint8_t>& answer, Clock::time_point start)
{
    const auto after = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::string seen(answer.begin(), answer.begin() + static_cast<long>(std::min<size_t>(answer.size(), 60)));
    for (char& c : seen)
        c = (c >= ' ' && c <= '~') ? c : '.';
    char text[160];
    std::snprintf(text, sizeof text, "after %.1f ms, %zu bytes came: \"%s\"", after, answer.size(), seen.c_str());
    return text;
}

// Milliseconds from the request to the whole answer; nothing when the sale
// failed, then `failure` tells how.
std::optional<double> exchange(LoopbackClient& pos, Clock::time_point start, std::string& failure)
{
    pos.send(saleRequest());
    const auto answer = pos.receive(saleAnswer().size(), 10s);
    const auto end = Clock::now();
    if (answer != saleAnswer()) {
        failure = failureOf(answer, start);
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// From connecting on, as the point of sale sees it; over `kept` on a route
// that keeps its connection (failed when that could not be opened).
std::optional<double> timeOneSale(const SaleRoute& route, std::optional<LoopbackClient>& kept, std::string& failure)
{
    try {
        if (route.connections == Connections::Kept) {
            if (!kept) {
                failure = "the kept connection could not be opened";
                return std::nullopt;
            }
            return exchange(*kept, Clock::now(), failure);
        }
        const auto start = Clock::now();
        LoopbackClient pos(route.port);
        return exchange(pos, start, failure);
    } catch (const std::exception& e) {
        failure = e.what();
        return std::nullopt;
    }
}

// A route's sales in one turn, from `first` up to `end`.
void timeTurn(const SaleRoute& route, int first, int end, Pace pace, Clock::time_point deadline, SaleTimes& sales)
{
    std::optional<LoopbackClient> kept; // for this turn only: kiv_proxy holds its operation while it is open
    if (route.connections == Connections::Kept) {
        try {
            kept.emplace(route.port);
        } catch (const std::exception&) {
            // every sale of the turn fails
        }
    }
    for (int sale = first; sale < end && Clock::now() < deadline; ++sale) {
        std::string failure;
        if (const auto time = timeOneSale(route, kept, failure))
            sales.milliseconds.push_back(*time);
        else if (sales.firstFailure.empty())
            sales.firstFailure = "sale " + std::to_string(sale + 1) + ": " + failure;
        ++sales.tried;
        if (pace == Pace::Spaced)
            std::this_thread::sleep_for(kBetweenSales);
    }
}

// Nearest rank of the sorted samples.
double percentile(const std::vector<double>& sorted, double fraction)
{
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::max<size_t>(rank, 1) - 1];
}

} // namespace

const std::string& saleRequest()
{
    static const std::string request = saleRequest("12500", "6f1c2b7e-0d4a-4e38-9a51-3c2f8e7b6d10");
    return request;
}

bool SaleTimes::complete() const { return static_cast<int>(milliseconds.size()) == planned; }

double SaleTimes::median() const { return percentile(milliseconds, 0.5); }

double SaleTimes::percentile99() const { return percentile(milliseconds, 0.99); }

size_t SaleTimes::over(double limitMs) const
{
    return static_cast<size_t>(milliseconds.end() - std::upper_bound(milliseconds.begin(), milliseconds.end(), limitMs));
}

std::vector<SaleTimes> timeSales(const std::vector<SaleRoute>& routes, Pace pace)
{
    std::vector<SaleTimes> sales(routes.size());
    for (size_t r = 0; r < routes.size(); ++r) {
        sales[r].connections = routes[r].connections;
        sales[r].pace = pace;
        sales[r].planned = pace == Pace::Spaced ? kSpacedSales : kBackToBackSales;
    }
    const auto deadline = Clock::now() + kSalesLimit * static_cast<int>(routes.size());
    const int planned = routes.empty() ? 0 : sales.front().planned;
    for (int turn = 0; turn < planned && Clock::now() < deadline; turn += kSalesPerTurn)
        for (size_t r = 0; r < routes.size(); ++r)
            timeTurn(routes[r], turn, std::min(turn + kSalesPerTurn, planned), pace, deadline, sales[r]);
    for (auto& times : sales)
        std::sort(times.milliseconds.begin(), times.milliseconds.end());
    return sales;
}

void printSales(const SaleTimes& sales)
{
    const auto& times = sales.milliseconds;
    const std::string answered = std::to_string(times.size()) + " of " + std::to_string(sales.tried) + " answered";
    const bool perSale = sales.connections == Connections::PerSale;
    const std::string kind = std::string(perSale ? "sales (one connection each" : "sales (one connection a turn") +
                             (sales.pace == Pace::BackToBack ? ", back to back)" : ")");
    std::printf("  %-48s %s\n", kind.c_str(), answered.c_str());
    if (!sales.firstFailure.empty())
        std::printf("  %-48s %s\n", "first failed", sales.firstFailure.c_str());
    std::printf("  %-48s %zu B / %zu B\n", "request / answer", saleRequest().size(), saleAnswer().size());
    if (times.empty())
        return;
    std::printf("  %-48s %.3f ms\n", "sale, fastest", times.front());
    std::printf("  %-48s %.3f ms\n", "sale, median", sales.median());
    std::printf("  %-48s %.3f ms\n", "sale, 99th percentile", sales.percentile99());
    std::printf("  %-48s %.3f ms\n", "sale, slowest", times.back());
}

} // namespace kiv_bench
