#pragma once

// One sale over the cashier port, as the point of sale makes it, told apart
// from every other by its amount.

#include <chrono>
#include <functional>
#include <string>

namespace kiv_bench {

enum class SaleOutcome {
    Answered,    // approved, with this sale's amount on the receipt
    OtherAnswer, // a whole answer, but not this sale's approval
    Closed,      // the service closed the connection before a whole answer
    NoAnswer,    // nothing whole within the point of sale's patience
    Refused,     // nothing took the connection
    GivenUp,     // the terminal held the answer back; the point of sale stopped waiting
};

struct SaleResult {
    SaleOutcome outcome;
    std::string answer; // as far as it came
};

// `heldBack`, asked every few hundred milliseconds while the sale waits,
// tells whether the terminal holds back this sale's answer.
SaleResult runSale(int cashierPort, unsigned number, std::chrono::milliseconds patience,
                   const std::function<bool()>& heldBack);

// Whether `answer` names sale `number`'s amount.
bool namesSale(const std::string& answer, unsigned number);

const char* describe(SaleOutcome outcome);

} // namespace kiv_bench
