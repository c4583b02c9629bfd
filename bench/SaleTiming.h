#pragma once

// The point of sale's side of a sale, timed: one connection per sale to a
// port that relays it to the terminal, the same for every relay measured.

#include <string>
#include <vector>

namespace kiv_bench {

// The HTTP request of every sale; the answer is saleAnswer().
const std::string& saleRequest();

// A connection per sale, as the point of sale makes them, or one kept open
// for a turn of sales (the least a relay costs per exchange).
enum class Connections { PerSale, Kept };

// Sales spaced as between two customers, or back to back: the next sent as
// soon as the answer to the one before arrived.
enum class Pace { Spaced, BackToBack };

struct SaleTimes {
    Connections connections = Connections::PerSale;
    Pace pace = Pace::Spaced;
    int planned = 0;
    int tried = 0;
    std::vector<double> milliseconds; // of the sales answered, sorted
    std::string firstFailure; // how the first sale that failed ended, to tell what went wrong

    bool complete() const; // every sale tried and answered
    double median() const; // the two need at least one sale answered
    double percentile99() const;
    size_t over(double limitMs) const;
};

// Where sales go: a port and how the point of sale connects to it.
struct SaleRoute {
    int port;
    Connections connections = Connections::PerSale;
};

// A fixed number of sales on each route: 500 spaced, 1000 back to back. With
// several routes the sales take them in turn, 50 at a time, so that a host
// busier at one moment than at another weighs on every route alike; a kept
// connection is opened for each turn.
std::vector<SaleTimes> timeSales(const std::vector<SaleRoute>& routes, Pace pace = Pace::Spaced);

// Counts, sizes and the spread of the times.
void printSales(const SaleTimes& sales);

} // namespace kiv_bench
