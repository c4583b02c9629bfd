/*
 * Builds and reads the newline-ended JSON lines exchanged with the processing host, and plays that
 * host's side by approving every well-formed request. The terminal writes a request with
 * authorisationRequest. The host side turns the request line into an answer line with
 * authorisationAnswer, and the terminal turns that answer back into an Authorisation with
 * readAuthorisationAnswer. Both ends name the answer members through the same answerMembers table,
 * so writer and reader agree on names and order.
 */
#include "tools/terminal-sim/ProcessingProtocol.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace terminal_sim {

namespace {

// The order matches Authorisation's members, which readAuthorisationAnswer relies on when it
// builds the result from values[0..3].
const char* const answerMembers[] = {"responseCode", "responseDescription", "authorizationCode", "referenceNumber"};

// Nothing when the line is not a JSON object.
std::optional<json::JSON> objectLine(const std::string& line)
{
    json::JSON value = json::JSON::Load(line);
    if (value.kind() == json::JSON::ObjectValue)
        return value;
    return std::nullopt;
}

} // namespace

Authorisation Approver::approve()
{
    ++_count;
    char stamp[8];
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    // "%y%j%H" yields seven digits (year, day of year, hour), which fits stamp's eight bytes with
    // the terminator.
    std::strftime(stamp, sizeof(stamp), "%y%j%H", localtime_r(&now, &local));
    char authorizationCode[8];
    // The modulo keeps six digits, so the count wraps to 000000 at one million.
    std::snprintf(authorizationCode, sizeof(authorizationCode), "%06u", _count % 1000000);
    char referenceNumber[16];
    // stamp + 1 drops the first year digit, so the reference is six time digits followed by the
    // six count digits; for count 42 it ends in 000042.
    std::snprintf(referenceNumber, sizeof(referenceNumber), "%s%06u", stamp + 1, _count % 1000000);
    return approval(authorizationCode, referenceNumber);
}

std::string authorisationRequest(const PaymentRequest& request)
{
    StringMembers members = {{"operation", request.operation}};
    members.insert(members.end(), request.members.begin(), request.members.end());
    // "operation" always comes first, ahead of the request's own members, and the newline ends the
    // line the host reads.
    return jsonObject(members) + "\n";
}

std::string authorisationAnswer(const std::string& requestLine, Approver& approver)
{
    std::optional<json::JSON> request = objectLine(requestLine);
    Authorisation verdict;
    try {
        // Only a request that fails this check is refused, with formatError; every other request
        // is approved, and the approver's count advances only for approved ones.
        if (!request || !stringMember(*request, "operation"))
            throw std::invalid_argument("not a JSON object with an \"operation\"");
        verdict = approver.approve();
    } catch (const std::invalid_argument& e) {
        verdict = refusal(response_code::formatError, std::string("bad authorisation request: ") + e.what());
    }
    return jsonObject({
               {answerMembers[0], verdict.responseCode},
               {answerMembers[1], verdict.responseDescription},
               {answerMembers[2], verdict.authorizationCode},
               {answerMembers[3], verdict.referenceNumber},
           }) +
           "\n";
}

Authorisation readAuthorisationAnswer(const std::string& answerLine)
{
    std::optional<json::JSON> answer = objectLine(answerLine);
    try {
        if (!answer)
            throw std::invalid_argument("not a JSON object");
        std::string values[4];
        for (std::size_t i = 0; i < 4; ++i)
            values[i] = stringMember(*answer, answerMembers[i]).value_or("");
        // Missing members read as empty strings, but an answer without a response code cannot be
        // judged, so it counts as the host being unavailable.
        if (values[0].empty())
            throw std::invalid_argument("no \"responseCode\"");
        return {values[0], values[1], values[2], values[3]};
    } catch (const std::invalid_argument& e) {
        return refusal(response_code::hostUnavailable, std::string("unreadable answer from the processing host: ") +
                                                           e.what());
    }
}

} // namespace terminal_sim
