/*
 * Drives kiv::Interface against a FakeRestClient; the tests read its record of sends (rest.sent)
 * and script its queued answers (rest.answers). Each terminal operation is expected to post one
 * JSON object holding only a "request" member to the transaction URL. That member carries the
 * operation's own fields plus a fresh lowercase uid and the receipt settings. Cancelling instead
 * goes bare to the listener port with a shorter time-out, and each Response reports the uid it
 * sent, which techReversal reuses. A last suite checks that only the scheme, host and port of a
 * configured base reach both URLs.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <functional>

#include "plugin/Interface.h"
#include "tests/plugin/support/HostDoubles.h"
#include "tests/plugin/support/QtPrinters.h"

namespace {

// Default transaction URL; the URL test below shows the listener keeps its fixed port 12500 while
// this port comes from the base.
const QUrl transactionUrl(QStringLiteral("http://127.0.0.1:10500/api/1/ecr/transaction"));
const QUrl listenerUrl(QStringLiteral("http://127.0.0.1:12500/api/1/ecr/transaction"));

// Accepts only the lowercase 8-4-4-4-12 hex form, so an uppercase uid or one wrapped in braces
// fails the check.
bool isUid(const QString& text)
{
    // Static, so the pattern is built once for all calls.
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return form.match(text).hasMatch();
}

// The fake and its Mocked wrapper are declared before terminal, so they are constructed first and
// destroyed last, around the interface's whole life.
class InterfaceTest : public ::testing::Test {
protected:
    FakeRestClient rest;
    Mocked<RestClient> mockedRest{rest};
    kiv::Interface terminal;
};

struct OperationCase {
    const char* name;
    std::function<void(kiv::Interface&)> call;
    QJsonObject members; // besides uid and the receipt settings
};

TEST_F(InterfaceTest, EveryOperationPostsItsJsonBodyToTheTransactionUrl)
{
    const QString creditVoucher = QString::fromUtf8("\xD1\x81reditvoucher"); // Cyrillic first letter
    // The credit voucher amount is negative and lies outside the 32-bit range, so it checks that
    // 64-bit amounts reach the body unchanged as decimal text.
    const std::vector<OperationCase> cases{
        {"sale", [](kiv::Interface& t) { t.sale(1500); },
            {{"operation", "sale"}, {"currency", "643"}, {"amount", "1500"}}},
        {"refund", [](kiv::Interface& t) { t.refund("REF1", 700); },
            {{"operation", "refund"}, {"currency", "643"}, {"amount", "700"}, {"referenceNumber", "REF1"}}},
        {"customerReversal", [](kiv::Interface& t) { t.customerReversal("REF2", 800); },
            {{"operation", "customerreversal"}, {"currency", "643"}, {"amount", "800"}, {"referenceNumber", "REF2"}}},
        {"closeBatch", [](kiv::Interface& t) { t.closeBatch(); }, {{"operation", "closebatch"}}},
        {"test", [](kiv::Interface& t) { t.test(); }, {{"operation", "test"}}},
        {"saleCashback", [](kiv::Interface& t) { t.saleCashback(10000, 2000); },
            {{"operation", "sale_cashback"}, {"currency", "643"}, {"amount", "10000"}, {"cashabackAmount", "2000"}}},
        {"printCopy", [](kiv::Interface& t) { t.printCopy("REF3"); },
            {{"operation", "print"}, {"referenceNumber", "REF3"}}},
        {"printReport", [](kiv::Interface& t) { t.printReport("audit"); },
            {{"operation", "print"}, {"reportType", "audit"}}},
        {"creditVoucher", [](kiv::Interface& t) { t.creditVoucher(-9000000000LL); },
            {{"operation", creditVoucher}, {"currency", "643"}, {"amount", "-9000000000"}}},
        {"balance", [](kiv::Interface& t) { t.balance(); }, {{"operation", "balance"}}},
        {"sbpSale", [](kiv::Interface& t) { t.sbpSale(100); },
            {{"operation", "sbpsale"}, {"currency", "643"}, {"amount", "100"}}},
        {"sbpSaleStatus", [](kiv::Interface& t) { t.sbpSaleStatus(100, "Q1"); },
            {{"operation", "sbpsalestatus"}, {"currency", "643"}, {"amount", "100"}, {"qrcId", "Q1"}}},
        {"sbpRefund", [](kiv::Interface& t) { t.sbpRefund(100, "REF4", "Q2"); },
            {{"operation", "sbprefund"}, {"currency", "643"}, {"amount", "100"}, {"referenceNumber", "REF4"}, {"qrcId", "Q2"}}},
        {"sbpRefundStatus", [](kiv::Interface& t) { t.sbpRefundStatus(100, "REF5", "Q3"); },
            {{"operation", "sbprefundstatus"}, {"currency", "643"}, {"amount", "100"}, {"referenceNumber", "REF5"}, {"qrcId", "Q3"}}},
    };
    // Every operation here also asks for Connection: close; the cancel test below expects only
    // Content-Type.
    const QHash<QString, QString> headers{{"Content-Type", "application/json"}, {"Connection", "close"}};

    for (const OperationCase& operation : cases) {
        SCOPED_TRACE(operation.name);
        // Cleared per case so the size check counts only this call's send; an ASSERT failure
        // returns from the whole test, skipping the later cases.
        rest.sent.clear();
        operation.call(terminal);

        ASSERT_EQ(rest.sent.size(), 1u);
        const FakeRestClient::Sent& sent = rest.sent.front();
        EXPECT_EQ(sent.url, transactionUrl);
        EXPECT_EQ(sent.headers, headers);
        EXPECT_EQ(sent.document.object().keys(), QStringList{"request"});
        // The uid is random, so it is copied from the send itself and its form is checked
        // separately below.
        QJsonObject expected = operation.members;
        expected.insert("uid", sent.uid());
        expected.insert("receiptFormat", "utf8");
        expected.insert("receiptWidth", "32");
        EXPECT_EQ(sent.request(), expected) << sent.document.toJson().toStdString();
        EXPECT_TRUE(isUid(sent.uid())) << sent.uid().toStdString();
    }
}

// Unlike the operations above, cancel is expected to carry no uid, no receipt settings and no
// Connection header. It gets a 10 s time-out against the 120 s of a sale, and its response has an
// empty request uid.
TEST_F(InterfaceTest, CancelGoesBareToTheListenerPortWithItsOwnTimeOut)
{
    const kiv::Response cancel = terminal.cancelOperation();

    ASSERT_EQ(rest.sent.size(), 1u);
    const FakeRestClient::Sent& sent = rest.sent.back();
    EXPECT_EQ(sent.url, listenerUrl);
    EXPECT_EQ(sent.headers, (QHash<QString, QString>{{"Content-Type", "application/json"}}));
    EXPECT_EQ(sent.document.object(), (QJsonObject{{"request", QJsonObject{{"operation", "canceloperation"}}}}));
    EXPECT_EQ(sent.timeoutSeconds, 10);
    EXPECT_TRUE(cancel.requestUid().isEmpty());
}

TEST_F(InterfaceTest, EachAnswerNamesItsRequestsUidWhichATechnicalReversalRepeats)
{
    const kiv::Response sale = terminal.sale(100);
    const kiv::Response refund = terminal.refund("R", 100);
    // The reversal reuses the sale's uid instead of drawing a fresh one, so the terminal can match
    // it to the operation it undoes.
    const kiv::Response reversal = terminal.techReversal(sale.requestUid());

    ASSERT_EQ(rest.sent.size(), 3u);
    EXPECT_EQ(sale.requestUid(), rest.sent[0].uid());
    EXPECT_EQ(refund.requestUid(), rest.sent[1].uid());
    EXPECT_NE(sale.requestUid(), refund.requestUid());
    EXPECT_EQ(rest.sent[2].operation(), "techreversal");
    EXPECT_EQ(rest.sent[2].uid(), sale.requestUid());
    EXPECT_EQ(reversal.requestUid(), sale.requestUid());
    // The default time-out of a transaction, compared with the 10 s the cancel test expects.
    EXPECT_EQ(rest.sent[0].timeoutSeconds, 120);
}

TEST_F(InterfaceTest, TechnicalReversalWithoutUidGetsAFreshOne)
{
    const kiv::Response reversal = terminal.techReversal(QString());

    ASSERT_EQ(rest.sent.size(), 1u);
    EXPECT_TRUE(isUid(rest.sent[0].uid()));
    EXPECT_EQ(reversal.requestUid(), rest.sent[0].uid());
}

// A refusal is still a completed exchange: errorCode stays 0 and the body passes through. Once the
// one queued answer is used, the second sale gets the fake's broken-exchange code.
TEST_F(InterfaceTest, ReturnsTheExchangeTheClientReports)
{
    rest.answers = {refused("Нет денег")};

    const kiv::Response response = terminal.sale(100);

    EXPECT_EQ(response.errorCode, 0);
    EXPECT_EQ(response.body, refused("Нет денег").body);
    EXPECT_EQ(terminal.sale(100).errorCode, brokenExchange().errorCode);
}

// Each case expects the path, query and fragment of the base to be dropped. The listener URL keeps
// the scheme and host but takes port 12500 in every case, even when the base gives no port, as in
// the https case.
TEST(InterfaceUrlTest, BaseKeepsOnlySchemeHostAndPort)
{
    FakeRestClient rest;
    Mocked<RestClient> mocked(rest);
    const struct {
        const char* base;
        const char* transaction;
        const char* listener;
    } cases[] = {
        {"http://127.0.0.1:10500", "http://127.0.0.1:10500/api/1/ecr/transaction", "http://127.0.0.1:12500/api/1/ecr/transaction"},
        {"http://10.1.2.3:8080/old/path?x=1#top", "http://10.1.2.3:8080/api/1/ecr/transaction", "http://10.1.2.3:12500/api/1/ecr/transaction"},
        {"https://terminal.local/", "https://terminal.local/api/1/ecr/transaction", "https://terminal.local:12500/api/1/ecr/transaction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        // A fresh interface per case, while the shared fake's record is cleared at the end of each
        // pass.
        kiv::Interface terminal;
        kiv::TerminalSettings settings;
        settings.base = QUrl(QString::fromLatin1(c.base));
        terminal.configure(settings);
        terminal.test();
        terminal.cancelOperation();
        ASSERT_EQ(rest.sent.size(), 2u);
        EXPECT_EQ(rest.sent[0].url.toString(), c.transaction);
        EXPECT_EQ(rest.sent[1].url.toString(), c.listener);
        rest.sent.clear();
    }
}

} // namespace
