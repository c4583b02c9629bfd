/*
 * Runs one sale over a loopback connection to the cashier port and sorts how it ended into a
 * SaleOutcome. runSale sends a request whose amount and uid both come from the sale number. It
 * then reads in slices of at most 200 ms until the deadline, a close, a held-back verdict or a
 * whole Content-Length body. A whole answer counts as this sale's only when it is a 200 whose body
 * carries response code "00" and this sale's printed amount, which namesSale finds by rendering
 * the number back as roubles.
 */
#include "bench/SoakSale.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench/SaleAnswer.h"
#include "tests/support/LoopbackClient.h"

namespace kiv_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Longest single read wait, so heldBack is asked at least this often while nothing arrives.
constexpr std::chrono::milliseconds kLookForHeldAnswer{200};

std::string amountOf(unsigned number)
{
    // Example: number 5 gives "105", which the receipt shows as 1.05; the result always has at
    // least three digits.
    return std::to_string(100 + number); // in kopecks; never twice the same
}

std::string request(unsigned number)
{
    char uid[40];
    // The number is zero-padded to twelve digits, so sale 5 ends its uid in 000000000005 and every
    // uid has the same length.
    std::snprintf(uid, sizeof(uid), "5a0c0000-0000-4000-8000-%012u", number);
    return saleRequest(amountOf(number), uid);
}

// The receipt prints the amount in roubles with the currency code, after
// the blanks that align it.
std::string printedAmount(unsigned number)
{
    std::string digits = amountOf(number);
    // Splits off the last two digits as kopecks: number 5, amount "105", gives " 1.05 643"; the
    // three-digit minimum keeps both substr calls in range.
    return " " + digits.substr(0, digits.size() - 2) + "." + digits.substr(digits.size() - 2) + " 643";
}

// The body once the whole answer is there.
std::optional<std::string> wholeBody(const std::string& answer)
{
    const auto headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return std::nullopt;
    const auto field = answer.find("Content-Length: ");
    if (field == std::string::npos || field > headEnd)
        return std::nullopt;
    // 16 is the length of "Content-Length: "; strtoul stops at the CR that ends the value.
    const size_t length = std::strtoul(answer.c_str() + field + 16, nullptr, 10);
    // Head, blank line and declared length together; anything shorter means the body is still
    // coming.
    if (answer.size() < headEnd + 4 + length)
        return std::nullopt;
    return answer.substr(headEnd + 4, length);
}

} // namespace

SaleResult runSale(int cashierPort, unsigned number, std::chrono::milliseconds patience,
                   const std::function<bool()>& heldBack)
{
    const auto deadline = Clock::now() + patience;
    std::optional<LoopbackClient> pos;
    try {
        pos.emplace(cashierPort);
    } catch (const std::exception&) {
        return {SaleOutcome::Refused, {}};
    }
    std::string answer;
    try {
        pos->send(request(number));
        for (;;) {
            // Recomputed on each turn, so patience bounds the whole sale rather than each read.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return {SaleOutcome::NoAnswer, answer};
            const auto bytes = pos->receiveSome(std::min(left, kLookForHeldAnswer));
            if (pos->peerClosed())
                return {SaleOutcome::Closed, answer};
            // heldBack is consulted only after a read that brought nothing, that is after a full
            // wait slice.
            if (bytes.empty() && heldBack())
                return {SaleOutcome::GivenUp, answer};
            answer.append(bytes.begin(), bytes.end());
            if (const auto body = wholeBody(answer)) {
                const bool ours = answer.rfind("HTTP/1.1 200 ", 0) == 0 &&
                                  body->find(R"("responseCode": "00")") != std::string::npos && namesSale(*body, number);
                return {ours ? SaleOutcome::Answered : SaleOutcome::OtherAnswer, answer};
            }
        }
    } catch (const std::exception&) {
        return {SaleOutcome::Closed, answer}; // reset before the request went out
    }
}

bool namesSale(const std::string& answer, unsigned number)
{
    return answer.find(printedAmount(number)) != std::string::npos;
}

const char* describe(SaleOutcome outcome)
{
    switch (outcome) {
    case SaleOutcome::Answered:
        return "answered";
    case SaleOutcome::OtherAnswer:
        return "answered, but not with this sale's approval";
    case SaleOutcome::Closed:
        return "closed without an answer";
    case SaleOutcome::NoAnswer:
        return "no answer";
    case SaleOutcome::Refused:
        return "connection refused";
    case SaleOutcome::GivenUp:
        return "given up, the terminal held the answer back";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

} // namespace kiv_bench
