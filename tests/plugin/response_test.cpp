/*
 * Checks how kiv::Response reads a terminal's HTTP answer. The HostDoubles helpers build one of
 * three inputs: a body with a JSON object under "response", a raw body, or a broken exchange. Each
 * test wraps one of these in a Response and reads back the verdict, success flag, text fields,
 * receipt and payment method code. Table-driven tests run every case under SCOPED_TRACE, so a
 * failure names its input. Malformed bodies, wrong JSON types and missing members are expected to
 * read as false or empty rather than throw.
 */
#include <gtest/gtest.h>

#include <QJsonArray>

#include "plugin/Response.h"
#include "tests/plugin/support/HostDoubles.h"
#include "tests/plugin/support/QtPrinters.h"

namespace {

// Success needs the member to be a JSON string equal to "0" or "00". A third zero, a refusal code,
// an empty string and the number 0 all read as failure, and so does a missing member.
TEST(ResponseTest, SuccessOnlyForTextCodeZeroOrDoubleZero)
{
    const struct {
        QJsonValue code;
        bool success;
    } cases[] = {
        {"0", true}, {"00", true}, {"000", false}, {"05", false}, {"", false}, {0, false}, {QJsonValue(), false},
    };
    for (const auto& c : cases) {
        // The value is put in an array because a QJsonDocument holds only an object or an array,
        // so a bare value cannot be printed on its own.
        SCOPED_TRACE(QJsonDocument(QJsonArray{c.code}).toJson(QJsonDocument::Compact).toStdString());
        QJsonObject answer;
        // The null QJsonValue stands for a missing member: nothing is inserted, rather than a JSON
        // null being inserted.
        if (!c.code.isNull())
            answer.insert("responseCode", c.code);
        EXPECT_EQ(kiv::Response(terminalAnswer(answer)).isSuccess(), c.success);
    }
}

// Anything else leaves the outcome unknown: a money operation is reversed.
TEST(ResponseTest, OnlyAnAnswerWithATextCodeIsTheTerminalsVerdict)
{
    // A refusal ("05") still counts as a verdict because its code is a string. A numeric or empty
    // code, an answer without a code, and an exchange with errorCode 2 and no body do not count.
    const struct {
        const char* name;
        http::Response exchange;
        bool verdict;
    } cases[] = {
        {"approved", terminalAnswer({{"responseCode", "00"}}), true},
        {"refused", terminalAnswer({{"responseCode", "05"}}), true},
        {"numeric code", terminalAnswer({{"responseCode", 0}}), false},
        {"empty code", terminalAnswer({{"responseCode", ""}}), false},
        {"no code", terminalAnswer({{"responseDescription", "Одобрено"}}), false},
        {"broken exchange", brokenExchange(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::Response(c.exchange).hasTerminalAnswer(), c.verdict);
    }
}

// The third constructor argument names the receipt format. "cp866" in either case decodes the body
// as code page 866, while "utf8" and an empty name read it as UTF-8. The same text must come out
// of both encodings.
TEST(ResponseTest, BodyIsReadInTheReceiptFormatOfTheRequest)
{
    // "ОДОБРЕНО привет Ёё═№" in code page 866, sent raw.
    const QByteArray cp866 = "{\"response\":{\"responseCode\":\"00\",\"receiptData\":"
                             "\"\x8E\x84\x8E\x81\x90\x85\x8D\x8E \xAF\xE0\xA8\xA2\xA5\xE2 \xF0\xF1\xCD\xFC\"}}";
    const QByteArray utf8 = R"({"response":{"responseCode":"00","receiptData":"ОДОБРЕНО привет Ёё═№"}})";
    const struct {
        const char* format;
        QByteArray body;
        QString receipt;
    } cases[] = {
        {"cp866", cp866, "ОДОБРЕНО привет Ёё═№"},
        {"CP866", cp866, "ОДОБРЕНО привет Ёё═№"},
        {"utf8", utf8, "ОДОБРЕНО привет Ёё═№"},
        {"", utf8, "ОДОБРЕНО привет Ёё═№"},
        // The verdict still reads; the text cannot.
        {"utf8", cp866, QString()},
    };
    for (const auto& c : cases) {
        // The first 60 body bytes in hex tell the two encodings apart in the trace, since the
        // format name alone repeats.
        SCOPED_TRACE(std::string(c.format) + " " + c.body.left(60).toHex().toStdString());
        const kiv::Response response(withBody(c.body), "uid", c.format);
        EXPECT_TRUE(response.hasTerminalAnswer());
        EXPECT_TRUE(response.isSuccess());
        // A null expected receipt marks the mismatched case: a UTF-8 reading of code page 866
        // bytes is not compared, and only the verdict and success checks apply.
        if (!c.receipt.isNull()) {
            EXPECT_EQ(response.receipt(), QStringList{c.receipt});
        }
    }
}

// Only the exact lower-case names map: "card" to 1, "qr" to 2 and "bio" to 3. Other case, unknown
// names, the empty string and a numeric value all give 0.
TEST(ResponseTest, PaymentMethodIsLookedUpCaseSensitively)
{
    const struct {
        QJsonValue method;
        int code;
    } cases[] = {
        {"card", 1}, {"qr", 2}, {"bio", 3}, {"Card", 0}, {"cash", 0}, {"", 0}, {1, 0},
    };
    for (const auto& c : cases) {
        // For the numeric case toString() yields an empty string, so that trace line is blank.
        SCOPED_TRACE(c.method.toString().toStdString());
        EXPECT_EQ(kiv::Response(terminalAnswer({{"paymentMethod", c.method}})).paymentMethod(), c.code);
    }
}

TEST(ResponseTest, ReadsTheAnswerFields)
{
    const kiv::Response response(terminalAnswer({{"responseCode", "00"}, {"responseDescription", "Одобрено"},
        {"receiptData", "ЧЕК\nстрока 2"}, {"authorizationCode", "A1B2"}, {"referenceNumber", "123456789012"},
        {"paymentMethod", "qr"}}));

    EXPECT_TRUE(response.hasTerminalAnswer());
    EXPECT_EQ(response.description(), "Одобрено");
    // The receipt text is one list element with its newline kept. It is not split into lines.
    EXPECT_EQ(response.receipt(), QStringList{"ЧЕК\nстрока 2"});
    EXPECT_EQ(response.authorizationCode(), "A1B2");
    EXPECT_EQ(response.referenceNumber(), "123456789012");
    EXPECT_EQ(response.paymentMethod(), 2);
}

// A present receipt member always gives a one-element list, even when it is empty or not a string
// (the number 5 reads as ""). Only a missing member gives an empty list.
TEST(ResponseTest, ReceiptIsOneTextWheneverTheMemberIsPresent)
{
    EXPECT_EQ(kiv::Response(terminalAnswer({{"receiptData", ""}})).receipt(), QStringList{""});
    EXPECT_EQ(kiv::Response(terminalAnswer({{"receiptData", 5}})).receipt(), QStringList{""});
    EXPECT_EQ(kiv::Response(terminalAnswer({})).receipt(), QStringList{});
}

// These bodies cover the empty case, text that is not JSON, a top-level array, a "response" that
// is not an object, and a code under another key. None of them yields a verdict, success,
// description or receipt.
TEST(ResponseTest, BodyWithoutAResponseObjectReadsEmpty)
{
    const QByteArray bodies[] = {"", "not json", "[1,2]", R"({"response":"00"})", R"({"result":{"responseCode":"00"}})"};
    for (const QByteArray& body : bodies) {
        SCOPED_TRACE(body.toStdString());
        const kiv::Response response(withBody(body));
        EXPECT_FALSE(response.hasTerminalAnswer());
        EXPECT_FALSE(response.isSuccess());
        EXPECT_EQ(response.description(), "");
        EXPECT_EQ(response.receipt(), QStringList{});
    }
}

// The exchange's errorCode (2 for a broken exchange) is carried over unchanged.
TEST(ResponseTest, KeepsTheExchangeOutcome)
{
    EXPECT_EQ(kiv::Response(brokenExchange()).errorCode, brokenExchange().errorCode);
}

} // namespace
