/*
 * Tests kiv::Processing with a fake REST client and a scripted operator dialog installed through
 * Mocked wrappers, reading settings from kiv.ini in a temporary directory. Each host call is
 * expected to become one terminal operation whose answer fills a PaymentProcessingAnswer. When an
 * exchange breaks, or its answer lacks a text responseCode, the adapter sends techreversal under
 * the failed operation's uid and asks the operator whether to retry. On giving up it stores the
 * uid in owed_reversals.json beside the settings. Owed reversals go out in stored order at the
 * next init and before the next operation, and leave the file once answered.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <thread>

#include "Config.h"
#include "plugin/Processing.h"
#include "tests/plugin/support/AnswerMatching.h"
#include "tests/plugin/support/HostDoubles.h"
#include "tests/plugin/support/QtPrinters.h"

namespace {

// Answer texts the adapter is expected to return: plain failure, failure whose reversal was
// answered, and failure whose reversal is stored for later.
const QString failed = QStringLiteral("Не удалось выполнить операцию");
const QString failedButReversed = QStringLiteral("Не удалось выполнить операцию. Выполнена техническая отмена");
const QString failedAndOwed = QStringLiteral("Не удалось выполнить операцию. Техническая отмена не выполнена, результат "
                                             "операции неизвестен. Отмена будет отправлена снова перед следующей операцией");

// Builds a host request; referenceNumber and cash stay empty and zero unless given, and only the
// cash-advance case sets cash.
PaymentProcessingRequest request(int type, qint64 amount, const QString& referenceNumber = QString(), qint32 cash = 0)
{
    PaymentProcessingRequest r;
    r.type = type;
    r.amount = amount;
    r.referenceNumber = referenceNumber;
    r.cashAdvanceAmount = cash;
    return r;
}

// Points the Config singleton at the fixture's own config before init, and clears it afterwards so
// that SettingsTest, which expects no instance, starts without one. The adapter is declared last,
// so the directory and both mocks exist by the time it is built and the constructor body calls
// init.
class ProcessingTest : public ::testing::Test {
protected:
    ProcessingTest()
    {
        Singleton<Config>::instance = &config;
        adapter.init(PaymentProcessingContext());
    }
    ~ProcessingTest() override { Singleton<Config>::instance = nullptr; }

    const std::vector<FakeRestClient::Sent>& sent() const { return rest.sent; }

    QString owedFile() const { return directory.filePath("owed_reversals.json"); }
    // Reads the uids of owed_reversals.json in stored order; a missing file reads as no owed
    // reversals.
    QStringList owedUids() const
    {
        QFile file(owedFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList uids;
        for (const QJsonValue& entry : QJsonDocument::fromJson(file.readAll())["owedReversals"].toArray())
            uids << entry["uid"].toString();
        return uids;
    }

    Config config;
    FakeRestClient rest;
    Mocked<RestClient> mockedRest{rest};
    ScriptedDialog dialog;
    Mocked<Dialog> mockedDialog{dialog};
    QTemporaryDir directory;
    kiv::Processing adapter{directory.path()};
};

// Types 1 to 3 map to sale, credit voucher and refund in the cases below; only type 1 can be
// cancelled.
TEST_F(ProcessingTest, DeclaresWhatItServes)
{
    for (int type : {1, 2, 3})
        EXPECT_TRUE(adapter.acceptsPaymentType(type)) << type;
    EXPECT_FALSE(adapter.acceptsPaymentType(4));
    EXPECT_TRUE(adapter.acceptsCancelType(1));
    EXPECT_FALSE(adapter.acceptsCancelType(3));
    EXPECT_TRUE(adapter.hasOption(EPaymentProcessingOption::CashAdvance));
    EXPECT_TRUE(adapter.hasOption(processing::Interrupt));
    EXPECT_TRUE(adapter.hasOption(processing::Reports));
}

struct HostOperationCase {
    const char* name;
    std::function<PaymentProcessingAnswer(kiv::Processing&)> call;
    QJsonObject members; // expected in the request besides uid and receipt settings
    PaymentProcessingAnswer answer;
};

// One complete terminal answer serves every case, and each case expects only the fields its
// operation keeps. The cancel drops the payment method, reports and the batch close keep only the
// receipt, and the connection test returns an empty answer. The paymentMethod text "card" is
// expected to become 1.
TEST_F(ProcessingTest, EachHostOperationRunsItsTerminalOperationAndFillsItsFields)
{
    const http::Response full = terminalAnswer({{"responseCode", "00"}, {"responseDescription", "Одобрено"},
        {"receiptData", "RECEIPT"}, {"authorizationCode", "AUTH"}, {"referenceNumber", "REF"}, {"paymentMethod", "card"}});
    PaymentProcessingAnswer all;
    all.receiptTexts = QStringList{"RECEIPT"};
    all.authorizationCode = "AUTH";
    all.referenceNumber = "REF";
    all.paymentMethod = 1;
    PaymentProcessingAnswer receiptAndCodes = all;
    receiptAndCodes.paymentMethod = 0;
    PaymentProcessingAnswer receiptOnly;
    receiptOnly.receiptTexts = QStringList{"RECEIPT"};
    const QString creditVoucher = QString::fromUtf8("\xD1\x81reditvoucher");

    const std::vector<HostOperationCase> cases{
        {"sale", [](kiv::Processing& p) { return p.payment(request(1, 1500)); },
            {{"operation", "sale"}, {"amount", "1500"}, {"currency", "643"}}, all},
        {"credit voucher", [](kiv::Processing& p) { return p.payment(request(2, 1600)); },
            {{"operation", creditVoucher}, {"amount", "1600"}, {"currency", "643"}}, all},
        {"refund", [](kiv::Processing& p) { return p.payment(request(3, 1700, "R3")); },
            {{"operation", "refund"}, {"amount", "1700"}, {"currency", "643"}, {"referenceNumber", "R3"}}, all},
        {"cash advance", [](kiv::Processing& p) { return p.paymentWithCashAdvance(request(1, 5000, "", 1000)); },
            {{"operation", "sale_cashback"}, {"amount", "5000"}, {"currency", "643"}, {"cashabackAmount", "1000"}}, all},
        {"cancel", [](kiv::Processing& p) { return p.cancel(request(1, 1500, "R1")); },
            {{"operation", "customerreversal"}, {"amount", "1500"}, {"currency", "643"}, {"referenceNumber", "R1"}},
            receiptAndCodes},
        {"full report", [](kiv::Processing& p) { return p.printReport(); },
            {{"operation", "print"}, {"reportType", "audit"}}, receiptOnly},
        {"short report", [](kiv::Processing& p) { return p.printShortReport(); },
            {{"operation", "print"}, {"reportType", "summary"}}, receiptOnly},
        {"batch close", [](kiv::Processing& p) { return p.checkTotals(7); }, {{"operation", "closebatch"}}, receiptOnly},
        {"connection test", [](kiv::Processing& p) { return p.testConnection(); }, {{"operation", "test"}},
            PaymentProcessingAnswer()},
    };

    for (const HostOperationCase& operation : cases) {
        SCOPED_TRACE(operation.name);
        rest.sent.clear();
        // The same full answer is queued again for each case, since each call consumes one.
        rest.answers = {full};

        EXPECT_EQ(operation.call(adapter), operation.answer);

        ASSERT_EQ(sent().size(), 1u);
        QJsonObject expected = operation.members;
        expected.insert("uid", sent()[0].uid());
        expected.insert("receiptFormat", "utf8");
        expected.insert("receiptWidth", "32");
        EXPECT_EQ(sent()[0].request(), expected);
    }
    // None of the successful operations asks the operator anything.
    EXPECT_TRUE(dialog.asked.empty());
}

// Type 4 is rejected before any request: error 1 and an empty record.
TEST_F(ProcessingTest, PaymentOfAnUnknownTypeSendsNothing)
{
    PaymentProcessingAnswer unsupported;
    unsupported.error = 1;
    EXPECT_EQ(adapter.payment(request(4, 1500)), unsupported);
    EXPECT_TRUE(sent().empty());
}

// A refusal is the terminal's verdict, so its reason is shown and nothing is reversed or asked.
TEST_F(ProcessingTest, RefusalShowsTheTerminalsReasonWithoutReversal)
{
    rest.answers = {refused("Недостаточно средств")};

    EXPECT_EQ(adapter.payment(request(1, 1500)), failedAnswer("Недостаточно средств"));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(dialog.asked.empty());
}

// Two answers: the sale's exchange breaks, then the reversal under the same uid is approved,
// giving the reversed-failure text.
TEST_F(ProcessingTest, BrokenPaymentIsReversedByItsUid)
{
    rest.answers = {brokenExchange(), approved()};

    EXPECT_EQ(adapter.payment(request(1, 1500)), failedAnswer(failedButReversed));

    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].operation(), "techreversal");
    EXPECT_EQ(sent()[1].uid(), sent()[0].uid());
    EXPECT_TRUE(dialog.asked.empty());
}

// Trace: the sale breaks, the first reversal breaks and the operator is asked; "true" sends a
// second reversal, which breaks too. The second question gets "false", so the adapter gives up and
// reports the reversal as owed. That makes three sends, all under the sale's uid, and two
// questions.
TEST_F(ProcessingTest, FailedReversalIsRetriedWhileTheOperatorAsks)
{
    rest.answers = {brokenExchange(), brokenExchange(), brokenExchange()};
    dialog.choices = {true, false};

    EXPECT_EQ(adapter.payment(request(1, 1500)), failedAnswer(failedAndOwed));

    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[1].uid(), sent()[0].uid());
    EXPECT_EQ(sent()[2].uid(), sent()[0].uid());
    ASSERT_EQ(dialog.asked.size(), 2u);
    for (const ScriptedDialog::Question& question : dialog.asked) {
        EXPECT_EQ(question.text,
            tr::Tr("paymentRetryDialogMessage", "Невозможно отменить операцию: нет связи с терминалом\nПовторить?"));
        EXPECT_EQ(question.firstChoice, tr::Tr("dialogChoiceOk", QString::fromUtf8("\xD0\x9E\xD0\x9A")));
        EXPECT_EQ(question.secondChoice, tr::Tr("dialogChoiceCancel", "Отмена"));
    }
}

// The question names why the reversal failed: a broken exchange or a refusal without text gives
// the no-connection reason, and a refusal's own reason is shown lowercased. With no scripted
// choices, each case expects exactly one question.
TEST_F(ProcessingTest, RetryDialogNamesWhyTheReversalFailed)
{
    const struct {
        const char* name;
        http::Response reversal;
        QString reason;
    } cases[] = {
        {"no answer", brokenExchange(), "нет связи с терминалом"},
        {"refused in capitals", refused("ОПЕРАЦИЯ НЕ НАЙДЕНА"), "операция не найдена"},
        {"refused without reason", refused(""), "нет связи с терминалом"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialog.asked.clear();
        // Removing the owed file keeps the previous case's stored reversal from being sent first
        // and taking this case's queued answers.
        QFile::remove(owedFile());
        rest.answers = {brokenExchange(), c.reversal};

        adapter.cancel(request(1, 1500, "R1"));

        ASSERT_EQ(dialog.asked.size(), 1u);
        EXPECT_EQ(dialog.asked[0].text.text(), "Невозможно отменить операцию: " + c.reason + "\nПовторить?");
    }
}

// A batch close is undone like a payment, by a techreversal carrying the closebatch's own uid.
TEST_F(ProcessingTest, BrokenBatchCloseReversesItself)
{
    rest.answers = {brokenExchange(), approved()};

    EXPECT_EQ(adapter.checkTotals(0), failedAnswer(failedButReversed));

    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0].operation(), "closebatch");
    EXPECT_EQ(sent()[1].operation(), "techreversal");
    EXPECT_EQ(sent()[1].uid(), sent()[0].uid());
}

// No answers are queued here, so each call meets the fake's broken exchange; reports and the
// connection test are expected to fail plainly, with one send and no reversal.
TEST_F(ProcessingTest, BrokenReportOrTestIsNotReversed)
{
    const std::pair<const char*, std::function<PaymentProcessingAnswer(kiv::Processing&)>> cases[] = {
        {"full report", [](kiv::Processing& p) { return p.printReport(); }},
        {"short report", [](kiv::Processing& p) { return p.printShortReport(); }},
        {"connection test", [](kiv::Processing& p) { return p.testConnection(); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        rest.sent.clear();

        EXPECT_EQ(call(adapter), failedAnswer(failed));
        EXPECT_EQ(sent().size(), 1u);
    }
    EXPECT_TRUE(dialog.asked.empty());
}

// An HTTP answer without the terminal's verdict (a proxy page, a cut-off body,
// a code that is not text) leaves the payment's fate unknown: it is handled
// like a broken exchange.
TEST_F(ProcessingTest, AnswerWithoutATextCodeIsReversedLikeABrokenExchange)
{
    const struct {
        const char* name;
        http::Response answer;
    } cases[] = {
        {"not the terminal's", withBody("<html>Bad gateway</html>")},
        {"numeric code", terminalAnswer({{"responseCode", 0}, {"receiptData", "ЧЕК"}})},
        {"no code", terminalAnswer({{"responseDescription", "Одобрено"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rest.sent.clear();
        // The second answer approves the reversal, so each case ends in the reversed-failure text.
        rest.answers = {c.answer, approved()};

        EXPECT_EQ(adapter.payment(request(1, 1500)), failedAnswer(failedButReversed));

        ASSERT_EQ(sent().size(), 2u);
        EXPECT_EQ(sent()[1].operation(), "techreversal");
        EXPECT_EQ(sent()[1].uid(), sent()[0].uid());
    }
}

// The host's event loop runs while a request waits, so another operation may
// run in between; the reversal still names the operation it undoes.
TEST_F(ProcessingTest, ReversalNamesTheOperationWhoseOutcomeIsUnknown)
{
    // The hook runs the connection test inside the sale's exchange, so the test takes the first
    // approval and the sale gets the broken answer. The third answer approves a reversal that must
    // still carry the sale's uid, not the test's.
    rest.answers = {approved(), brokenExchange(), approved()};
    rest.duringNextExchange = [this] { EXPECT_EQ(adapter.testConnection(), PaymentProcessingAnswer()); };

    EXPECT_EQ(adapter.payment(request(1, 1500)), failedAnswer(failedButReversed));

    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[0].operation(), "sale");
    EXPECT_EQ(sent()[1].operation(), "test");
    EXPECT_EQ(sent()[2].operation(), "techreversal");
    EXPECT_EQ(sent()[2].uid(), sent()[0].uid());
}

TEST_F(ProcessingTest, ReversalGivenUpIsSentAtTheNextStartAndForgottenOnceAnswered)
{
    // With both the sale and its reversal broken and no scripted choices, the operator is asked
    // once and the sale's uid is stored as owed.
    rest.answers = {brokenExchange(), brokenExchange()};
    EXPECT_EQ(adapter.payment(request(1, 1500)), failedAnswer(failedAndOwed));
    const QString saleUid = sent()[0].uid();
    EXPECT_EQ(owedUids(), QStringList{saleUid});

    // Any answer of the terminal settles it; a refusal means there was nothing to undo.
    const struct {
        const char* name;
        http::Response answer;
        QStringList owedAfter;
    } starts[] = {
        {"unanswered", brokenExchange(), {saleUid}},
        {"refused", refused("Операция не найдена"), {}},
    };
    // Each pass builds a new adapter on the same directory, and its init is expected to send the
    // owed reversal at once. An unanswered reversal stays stored, while a refusal clears it.
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        rest.sent.clear();
        rest.answers = {start.answer};

        kiv::Processing restarted(directory.path());
        restarted.init(PaymentProcessingContext());

        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].operation(), "techreversal");
        EXPECT_EQ(sent()[0].uid(), saleUid);
        EXPECT_EQ(owedUids(), start.owedAfter);
    }
    // Once the list is empty the file itself is removed, not left holding an empty list.
    EXPECT_FALSE(QFile::exists(owedFile()));

    rest.sent.clear();
    // A third start with nothing owed sends nothing, and no start asks the operator: the one
    // question is still the sale's.
    kiv::Processing(directory.path()).init(PaymentProcessingContext());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(dialog.asked.size(), 1u);
}

TEST_F(ProcessingTest, OwedReversalsGoFirstBeforeTheNextOperation)
{
    // A broken batch close and a broken payment leave two owed uids in that order; sent()[0] is
    // the batch close and sent()[3] carries the sale's uid.
    rest.answers = {brokenExchange(), brokenExchange()};
    adapter.checkTotals(0);
    rest.answers = {brokenExchange(), brokenExchange()};
    adapter.payment(request(1, 1500));
    const QStringList owed{sent()[0].uid(), sent()[3].uid()};
    ASSERT_EQ(owedUids(), owed);
    rest.sent.clear();

    // The first owed one goes unanswered: the rest wait too, the report runs.
    rest.answers = {brokenExchange(), approved()};
    EXPECT_EQ(adapter.printReport().error, 0);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0].uid(), owed[0]);
    EXPECT_EQ(sent()[1].operation(), "print");
    EXPECT_EQ(owedUids(), owed);
    rest.sent.clear();

    // With all three approved, both owed reversals go first, in order, then the report, and the
    // emptied file is removed.
    rest.answers = {approved(), approved(), approved()};
    EXPECT_EQ(adapter.printReport().error, 0);
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[0].uid(), owed[0]);
    EXPECT_EQ(sent()[1].uid(), owed[1]);
    EXPECT_EQ(sent()[2].operation(), "print");
    EXPECT_FALSE(QFile::exists(owedFile()));
}

TEST_F(ProcessingTest, ReversalThatCannotBeKeptIsNamedToTheOperator)
{
    // A truncated JSON array, so the file exists but cannot be parsed.
    const QByteArray unreadable = "{\"owedReversals\": [";
    QTemporaryDir unreadableDirectory;
    QFile file(unreadableDirectory.filePath("owed_reversals.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(unreadable);
    file.close();
    // Two places where the owed list cannot be kept: a settings directory that does not exist, and
    // one whose existing file does not parse. In both cases the answer tells the operator to
    // report the sale's uid.
    const std::pair<const char*, QString> cases[] = {
        {"no such directory", directory.filePath("missing")},
        {"unreadable file", unreadableDirectory.path()},
    };
    for (const auto& [name, settingsDirectory] : cases) {
        SCOPED_TRACE(name);
        kiv::Processing elsewhere(settingsDirectory);
        rest.sent.clear();
        rest.answers = {brokenExchange(), brokenExchange()};

        const PaymentProcessingAnswer answer = elsewhere.payment(request(1, 1500));

        ASSERT_EQ(sent().size(), 2u);
        EXPECT_EQ(answer, failedAnswer("Не удалось выполнить операцию. Техническая отмена не выполнена, результат операции "
                                       "неизвестен. Сохранить отмену не удалось, сообщите в поддержку номер операции "
                                       + sent()[0].uid()));
    }
    // Left for a person: it may name reversals still owed.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The unparsable file is left byte for byte as it was, not overwritten with the new reversal.
    EXPECT_EQ(file.readAll(), unreadable);
}

// Another thread's request waits its turn for at most twice the time-out, and
// is then not sent at all: there is nothing to reverse.
TEST_F(ProcessingTest, RequestThatCannotGetItsTurnIsNotSent)
{
    // A one-second time-out in kiv.ini, read by the second init, bounds the other thread's wait
    // for its turn.
    QFile settings(directory.filePath("kiv.ini"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("[Kiv]\ntimeout=1\n");
    settings.close();
    adapter.init(PaymentProcessingContext());
    rest.answers = {approved()};
    PaymentProcessingAnswer waited;
    // Joining inside the hook keeps the sale's exchange open until the other thread gives up. Its
    // wait must therefore run out, and it reports the busy text without sending.
    rest.duringNextExchange = [&] {
        std::thread other([&] { waited = adapter.payment(request(1, 700)); });
        other.join();
    };

    EXPECT_EQ(adapter.payment(request(1, 1500)).error, 0);

    EXPECT_EQ(waited, failedAnswer("Терминал занят другой операцией, повторите позже"));
    ASSERT_EQ(sent().size(), 1u);
    // The one send is the 1500 sale, and with nothing sent for the 700 payment nothing is owed.
    EXPECT_EQ(sent()[0].request()["amount"].toString(), "1500");
    EXPECT_FALSE(QFile::exists(owedFile()));
    EXPECT_TRUE(dialog.asked.empty());
}

// Only an approval counts as interrupted; a refusal or a broken exchange returns false, each after
// one canceloperation send.
TEST_F(ProcessingTest, InterruptSucceedsOnlyOnTheTerminalsApproval)
{
    const struct {
        const char* name;
        http::Response answer;
        bool interrupted;
    } cases[] = {
        {"approved", approved(), true},
        {"refused", refused("Нет операции"), false},
        {"broken", brokenExchange(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rest.sent.clear();
        rest.answers = {c.answer};

        EXPECT_EQ(adapter.interruptPayment(), c.interrupted);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].operation(), "canceloperation");
    }
    EXPECT_TRUE(dialog.asked.empty());
}

// Leaves the Config singleton unset, so the adapter is expected to create its own; the destructor
// deletes that instance and clears the pointer.
class SettingsTest : public ::testing::Test {
protected:
    ~SettingsTest() override
    {
        delete Singleton<Config>::instance;
        Singleton<Config>::instance = nullptr;
    }

    // Runs a sale and a cancel request through a freshly initialised adapter.
    void saleAndCancel()
    {
        // One approval for the sale and one for the interrupt; the adapter is local, so each
        // test's settings are read by a fresh init.
        rest.answers = {approved(), approved()};
        kiv::Processing adapter(directory.path());
        adapter.init(PaymentProcessingContext());
        adapter.payment(request(1, 100));
        adapter.interruptPayment();
        ASSERT_EQ(rest.sent.size(), 2u);
    }

    QTemporaryDir directory;
    FakeRestClient rest;
    Mocked<RestClient> mockedRest{rest};
};

// With no settings file and no Config, the sale is expected to use the default URL, a 120 s
// time-out and the default currency and receipt fields. The cancel is expected to use the listener
// port with 10 s.
TEST_F(SettingsTest, DefaultsWhenTheHostHasNoSettings)
{
    ASSERT_EQ(Singleton<Config>::instance, nullptr);

    saleAndCancel();

    EXPECT_NE(Singleton<Config>::instance, nullptr);
    EXPECT_EQ(rest.sent[0].url, QUrl("http://127.0.0.1:10500/api/1/ecr/transaction"));
    EXPECT_EQ(rest.sent[0].timeoutSeconds, 120);
    const QJsonObject sale = rest.sent[0].request();
    EXPECT_EQ(sale["currency"].toString(), "643");
    EXPECT_EQ(sale["receiptFormat"].toString(), "utf8");
    EXPECT_EQ(sale["receiptWidth"].toString(), "32");
    EXPECT_EQ(rest.sent[1].url, QUrl("http://127.0.0.1:12500/api/1/ecr/transaction"));
    EXPECT_EQ(rest.sent[1].timeoutSeconds, 10);
}

// kiv.ini sits in the same directory as owed_reversals.json. Spaces around = are accepted, the
// url's path and query are dropped, blPort replaces the listener port, and interruptTimeout
// becomes the cancel's time-out.
TEST_F(SettingsTest, SettingsFileBesideTheOwedReversals)
{
    QFile file(directory.filePath("kiv.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Kiv]\n"
               "url = http://192.168.5.5:20500/ignored?x=1\n"
               "timeout = 45\n"
               "interruptTimeout = 3\n"
               "currency = 978\n"
               "receiptFormat = cp866\n"
               "receiptWidth = 40\n"
               "blPort = 22500\n");
    file.close();

    saleAndCancel();

    EXPECT_EQ(rest.sent[0].url, QUrl("http://192.168.5.5:20500/api/1/ecr/transaction"));
    EXPECT_EQ(rest.sent[0].timeoutSeconds, 45);
    const QJsonObject sale = rest.sent[0].request();
    EXPECT_EQ(sale["currency"].toString(), "978");
    EXPECT_EQ(sale["receiptFormat"].toString(), "cp866");
    EXPECT_EQ(sale["receiptWidth"].toString(), "40");
    EXPECT_EQ(rest.sent[1].url, QUrl("http://192.168.5.5:22500/api/1/ecr/transaction"));
    EXPECT_EQ(rest.sent[1].timeoutSeconds, 3);
}

} // namespace
