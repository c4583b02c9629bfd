/*
 * Turns the cashier's HTTP request into a PaymentRequest and a verdict into the HTTP answer.
 * readPaymentRequest checks the method and path, then readBody looks the operation up in the
 * operations table, collects its required and optional string members, and validates amounts,
 * receipt settings and print options. needsAuthorisation and answerFor consult the same table to
 * decide who authorises an operation and whether it gets a receipt. httpAnswer encodes the JSON
 * answer in UTF-8 or code page 866, as the request asked.
 */
#include "tools/terminal-sim/PaymentOperations.h"

#include "tools/terminal-sim/Cp866.h"
#include "tools/terminal-sim/Receipt.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace terminal_sim {

namespace {

// Compared against the target with any query string removed.
const char* const transactionPath = "/api/1/ecr/transaction";
// An absent receiptWidth means 32 columns; a given one must lie within this range.
constexpr unsigned minReceiptWidth = 16;
constexpr unsigned maxReceiptWidth = 120;

// One row per operation name the terminal accepts. Required members must be present as JSON
// strings, and a null title means no receipt is printed.
struct Operation {
    const char* name;
    std::vector<const char*> required;
    bool authorised;           // decided by the processing host
    const char* title;         // of the receipt; none: no receipt
    const char* paymentMethod; // on approval
};

// Searched from the top by exact name by findOperation.
const Operation operations[] = {
    {"sale", {"currency", "amount"}, true, "SALE", "card"},
    {"refund", {"currency", "amount", "referenceNumber"}, true, "REFUND", "card"},
    {"customerreversal", {"currency", "amount", "referenceNumber"}, true, "CANCELLATION", "card"},
    {"techreversal", {"uid"}, true, "TECHNICAL REVERSAL", ""},
    {"closebatch", {}, false, "BATCH CLOSE", ""},
    {"test", {}, false, "CONNECTION TEST", ""},
    {"sale_cashback", {"currency", "amount", "cashabackAmount"}, true, "SALE WITH CASH", "card"},
    {"print", {}, false, "COPY", ""}, // a copy by "referenceNumber", or a report by "reportType"
    {"\xD1\x81reditvoucher", {"currency", "amount"}, true, "CREDIT VOUCHER", "card"}, // Cyrillic first letter
    {"balance", {}, false, "BALANCE", "card"},
    {"sbpsale", {"currency", "amount"}, true, "QR SALE", "qr"},
    {"sbpsalestatus", {"currency", "amount", "qrcId"}, false, "QR SALE STATUS", "qr"},
    {"sbprefund", {"currency", "amount", "referenceNumber", "qrcId"}, true, "QR REFUND", "qr"},
    {"sbprefundstatus", {"currency", "amount", "referenceNumber", "qrcId"}, false, "QR REFUND STATUS", "qr"},
    {"canceloperation", {}, false, nullptr, ""},
};

// These are copied when present, unless the operation already requires them. Members named neither
// here nor in the table row are ignored.
const char* const optionalMembers[] = {"uid", "referenceNumber", "reportType"};
// Checked as amounts, and printed on the receipt when present.
const char* const amountMembers[] = {"amount", "cashabackAmount"};

const Operation* findOperation(const std::string& name)
{
    for (const Operation& operation : operations) {
        if (name == operation.name)
            return &operation;
    }
    return nullptr;
}

bool digitsOnly(const std::string& text)
{
    // An empty text fails, and so does any sign or decimal point.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

unsigned receiptWidth(const std::optional<std::string>& text)
{
    if (!text)
        return 32;
    // At most four digits, so stoul cannot overflow. For example, "48" passes, while "8", "00032"
    // and "abc" all fall through to 0 or out of range and are refused.
    const unsigned long width = digitsOnly(*text) && text->size() <= 4 ? std::stoul(*text) : 0;
    if (width < minReceiptWidth || width > maxReceiptWidth)
        throw std::invalid_argument("\"receiptWidth\" must be " + std::to_string(minReceiptWidth) + " to " +
                                    std::to_string(maxReceiptWidth) + ", not \"" + *text + "\"");
    return static_cast<unsigned>(width);
}

std::string receiptFormat(const std::optional<std::string>& text)
{
    if (!text)
        return "utf8";
    std::string format = *text;
    // Lower-cased first, so "CP866" is accepted and stored as "cp866".
    std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return std::tolower(c); });
    if (format != "utf8" && format != "cp866")
        throw std::invalid_argument("\"receiptFormat\" must be utf8 or cp866, not \"" + *text + "\"");
    return format;
}

void checkMembers(const PaymentRequest& request)
{
    for (const char* key : amountMembers) {
        const std::string amount = request.member(key);
        // Minor units as the decimal text of a signed 64-bit number; no refunds below zero.
        if (!amount.empty() && (!digitsOnly(amount) || amount.size() > 18))
            throw std::invalid_argument("\"" + std::string(key) + "\" must be a whole number of minor units, not \"" +
                                        amount + "\"");
    }
    if (request.operation != "print")
        return;
    const std::string reportType = request.member("reportType");
    const bool copy = !request.member("referenceNumber").empty();
    // Exactly one of the two must be given; both, or neither, is refused.
    if (copy == !reportType.empty())
        throw std::invalid_argument("print needs either \"referenceNumber\" or \"reportType\"");
    if (!copy && reportType != "audit" && reportType != "summary")
        throw std::invalid_argument("unknown \"reportType\" \"" + reportType + "\"");
}

PaymentRequest readBody(const std::string& body)
{
    json::JSON document = json::JSON::Load(body);
    if (!document.hasMember("request") || document["request"].kind() != json::JSON::ObjectValue)
        throw std::invalid_argument("the body is not a JSON object {\"request\": {...}}");
    json::JSON& fields = document["request"];

    const std::optional<std::string> name = stringMember(fields, "operation");
    if (!name)
        throw std::invalid_argument("the request has no \"operation\"");
    const Operation* operation = findOperation(*name);
    if (!operation)
        throw std::invalid_argument("unknown operation \"" + *name + "\"");

    PaymentRequest request;
    request.operation = *name;
    // Required members go in table order, ahead of the optional ones.
    for (const char* key : operation->required) {
        const std::optional<std::string> value = stringMember(fields, key);
        if (!value)
            throw std::invalid_argument(*name + " needs \"" + key + "\"");
        request.members.emplace_back(key, *value);
    }
    for (const char* key : optionalMembers) {
        const bool required = std::find(operation->required.begin(), operation->required.end(),
                                        std::string(key)) != operation->required.end();
        // A required key was already added, so it is not read twice.
        const std::optional<std::string> value = required ? std::nullopt : stringMember(fields, key);
        if (value)
            request.members.emplace_back(key, *value);
    }
    request.receiptWidth = receiptWidth(stringMember(fields, "receiptWidth"));
    request.receiptFormat = receiptFormat(stringMember(fields, "receiptFormat"));
    checkMembers(request);
    return request;
}

std::string money(const std::string& minorUnits, const std::string& currency)
{
    std::string digits = minorUnits;
    if (digits.size() < 3)
        digits.insert(0, 3 - digits.size(), '0');
    return digits.substr(0, digits.size() - 2) + "." + digits.substr(digits.size() - 2) + " " + currency;
}

std::string now()
{
    char text[32];
    const std::time_t seconds = std::time(nullptr);
    std::tm local {};
    // localtime_r fills `local` and returns its address, which strftime formats as local day and
    // time.
    std::strftime(text, sizeof(text), "%d.%m.%Y %H:%M:%S", localtime_r(&seconds, &local));
    return text;
}

std::string title(const PaymentRequest& request, const Operation& operation)
{
    const std::string reportType = request.member("reportType");
    // A print with reportType is a report; a print with a reference number keeps the table's copy
    // title.
    if (request.operation == "print" && !reportType.empty())
        return reportType == "audit" ? "AUDIT REPORT" : "SUMMARY REPORT";
    return operation.title;
}

std::string receipt(const PaymentRequest& request, const Operation& operation, const PaymentAnswer& answer,
                    bool approved)
{
    Receipt slip(request.receiptWidth);
    slip.centered("TERMINAL SIMULATOR");
    slip.centered(now());
    slip.rule();
    slip.centered(title(request, operation));
    const std::string currency = request.member("currency");
    for (const char* key : amountMembers) {
        if (!request.member(key).empty())
            slip.pair(key == std::string("amount") ? "AMOUNT" : "CASH", money(request.member(key), currency));
    }
    if (!request.member("referenceNumber").empty())
        slip.pair("ORIGINAL REF. NO.", request.member("referenceNumber"));
    if (!request.member("qrcId").empty())
        slip.pair("QR ID", request.member("qrcId"));
    if (request.operation == "techreversal")
        slip.pair("REVERSED UID", request.member("uid"));
    slip.rule();
    if (!answer.authorizationCode.empty())
        slip.pair("AUTH. CODE", answer.authorizationCode);
    if (!answer.referenceNumber.empty())
        slip.pair("REF. NO.", answer.referenceNumber);
    if (approved) {
        slip.centered("APPROVED");
        slip.centered("ОДОБРЕНО");
    } else {
        slip.pair("RESPONSE CODE", answer.responseCode);
        slip.centered("DECLINED");
        slip.centered("ОТКАЗ");
        slip.centered(answer.responseDescription);
    }
    return slip.text();
}

std::string responseBody(const PaymentAnswer& answer)
{
    // All six members are written, including empty ones.
    return "{\"response\": " +
           jsonObject({
               {"responseCode", answer.responseCode},
               {"responseDescription", answer.responseDescription},
               {"receiptData", answer.receiptData},
               {"authorizationCode", answer.authorizationCode},
               {"referenceNumber", answer.referenceNumber},
               {"paymentMethod", answer.paymentMethod},
           }) +
           "}";
}

} // namespace

Authorisation approval(std::string authorizationCode, std::string referenceNumber)
{
    return {response_code::approved, "Approved", std::move(authorizationCode), std::move(referenceNumber)};
}

Authorisation refusal(std::string responseCode, std::string responseDescription)
{
    return {std::move(responseCode), std::move(responseDescription), {}, {}};
}

std::string PaymentRequest::member(const std::string& key) const
{
    // The first match wins; an absent member and an empty one both come back as "".
    for (const auto& member : members) {
        if (member.first == key)
            return member.second;
    }
    return {};
}

PaymentRequest readPaymentRequest(const HttpRequest& http)
{
    if (http.method != "POST")
        throw HttpError(405, "only POST is served, not " + http.method);
    // Any query string is ignored when matching the path.
    if (http.target.substr(0, http.target.find('?')) != transactionPath)
        throw HttpError(404, "no such path " + http.target + "; requests go to " + transactionPath);
    try {
        // Member and body errors raised as std::invalid_argument become a 400 answer with their
        // text.
        return readBody(http.body);
    } catch (const std::invalid_argument& e) {
        throw HttpError(400, e.what());
    }
}

bool needsAuthorisation(const PaymentRequest& request)
{
    const Operation* operation = findOperation(request.operation);
    return operation && operation->authorised;
}

PaymentAnswer answerFor(const PaymentRequest& request, const Authorisation& outcome)
{
    // The lookup can fail for a request not made by readBody; the answer is then given without a
    // payment method or receipt.
    const Operation* operation = findOperation(request.operation);
    PaymentAnswer answer;
    answer.receiptFormat = request.receiptFormat;
    answer.responseCode = outcome.responseCode;
    answer.responseDescription = outcome.responseDescription;
    // The codes and payment method are filled in only on approval; a refusal carries only the
    // response code and description.
    if (outcome.approved()) {
        answer.authorizationCode = outcome.authorizationCode;
        // Operations the host does not see name the one they refer to.
        answer.referenceNumber = outcome.referenceNumber.empty() ? request.member("referenceNumber")
                                                                 : outcome.referenceNumber;
        answer.paymentMethod = operation ? operation->paymentMethod : "";
    }
    // An operation without a title, such as canceloperation, gets an answer with no receipt.
    if (operation && operation->title)
        answer.receiptData = receipt(request, *operation, answer, outcome.approved());
    return answer;
}

Bytes httpAnswer(const PaymentAnswer& answer)
{
    const std::string body = responseBody(answer);
    // The whole body is converted, not only the receipt text.
    return httpResponse(200, answer.receiptFormat == "cp866" ? toCp866(body) : body);
}

Bytes httpAnswer(const HttpError& error)
{
    PaymentAnswer answer;
    answer.responseCode = response_code::formatError;
    answer.responseDescription = error.what();
    // Error answers have no request to choose a format from, so they stay UTF-8 and carry the
    // error's HTTP status.
    return httpResponse(error.status(), responseBody(answer));
}

} // namespace terminal_sim
