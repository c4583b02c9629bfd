/*
 * Drives kiv::Interface over HTTP against two local servers that stand in for the cashier and
 * listener ports. The tests check the JSON request that a sale sends and that a cancel goes to the
 * listener port. They also check that a body is read whatever the HTTP status, and that a closed
 * connection, a refused connection or a silent server each give a positive errorCode. A test that
 * changes settings must call configure again before the change takes effect.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpServer>

#include "plugin/Interface.h"
#include "plugin/Response.h"
#include "tests/plugin/support/LocalHttpServer.h"
#include "tests/plugin/support/QtPrinters.h"
#include "tests/plugin/support/QtTestApplication.h"

// The terminal client over the host's real RestClient, against HTTP servers
// on loopback standing in for the service's cashier and listener ports.
namespace {

// An approved answer with response code "00", a receipt line and an authorization code, written as
// a raw literal.
const QByteArray approvedBody = R"({"response":{"responseCode":"00","receiptData":"ЧЕК","authorizationCode":"777"}})";

class HttpExchangeTest : public ::testing::Test {
protected:
    // The servers need the application before they are built.
    static void SetUpTestSuite() { ensureQtApplication(); }

    HttpExchangeTest()
    {
        // The servers are members declared before settings and terminal, so their URL and port
        // exist when the constructor body runs.
        settings.base = cashierPort.url();
        settings.timeout = 10;
        settings.blPort = listenerPort.port();
        terminal.configure(settings);
    }

    LocalHttpServer cashierPort;
    LocalHttpServer listenerPort;
    kiv::TerminalSettings settings;
    kiv::Interface terminal;
};

TEST_F(HttpExchangeTest, SalePostsJsonAndReadsTheAnswer)
{
    cashierPort.answerWith(200, approvedBody);

    const kiv::Response response(terminal.sale(1500));

    ASSERT_EQ(cashierPort.requests().size(), 1u);
    const LocalHttpServer::Request& request = cashierPort.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/1/ecr/transaction");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    EXPECT_EQ(request.headers.value("connection"), "close");
    // The uid comes from the response, which ties the request to the answer. The JSON values are
    // strings, including the amount.
    const QJsonObject expected{{"request", QJsonObject{{"operation", "sale"}, {"currency", "643"}, {"amount", "1500"},
        {"uid", response.requestUid()}, {"receiptFormat", "utf8"}, {"receiptWidth", "32"}}}};
    EXPECT_EQ(QJsonDocument::fromJson(request.body).object(), expected) << request.body.toStdString();

    EXPECT_EQ(response.errorCode, 0);
    EXPECT_TRUE(response.isSuccess());
    EXPECT_EQ(response.receipt(), QStringList{"ЧЕК"});
    EXPECT_EQ(response.authorizationCode(), "777");
}

TEST_F(HttpExchangeTest, CancelGoesToTheListenerPort)
{
    listenerPort.answerWith(200, approvedBody);

    const kiv::Response response(terminal.cancelOperation());

    // A cancel must not touch the cashier port.
    EXPECT_TRUE(cashierPort.requests().empty());
    ASSERT_EQ(listenerPort.requests().size(), 1u);
    const LocalHttpServer::Request& request = listenerPort.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/1/ecr/transaction");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    EXPECT_EQ(QJsonDocument::fromJson(request.body).object(),
        (QJsonObject{{"request", QJsonObject{{"operation", "canceloperation"}}}}));
    EXPECT_TRUE(response.isSuccess());
}

TEST_F(HttpExchangeTest, AnyHttpStatusIsAnAnswer)
{
    // A 500 status still carries an answer: errorCode stays 0 and the description is read from the
    // body.
    cashierPort.answerWith(500, R"({"response":{"responseCode":"99","responseDescription":"Сбой"}})");

    const kiv::Response response(terminal.test());

    EXPECT_EQ(response.errorCode, 0);
    EXPECT_EQ(response.description(), "Сбой");
}

TEST_F(HttpExchangeTest, ConnectionClosedWithoutAnswerIsAFailedExchange)
{
    cashierPort.setBehaviour(LocalHttpServer::Behaviour::CloseWithoutAnswer);

    // The request did arrive, so the failure comes from the missing answer, not from the
    // connection.
    EXPECT_GT(terminal.test().errorCode, 0);
    EXPECT_EQ(cashierPort.requests().size(), 1u);
}

TEST_F(HttpExchangeTest, RefusedConnectionIsAFailedExchange)
{
    QTcpServer closed;
    // Binding port 0 and then closing the server yields a port on which nothing listens, so the
    // connection is refused.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    settings.base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    terminal.configure(settings);

    EXPECT_GT(terminal.test().errorCode, 0);
}

TEST_F(HttpExchangeTest, SilentServerFailsTheExchangeAfterTheTimeOut)
{
    cashierPort.setBehaviour(LocalHttpServer::Behaviour::NeverAnswer);
    // A timeout of 1 must end the exchange after about a second: at least 900 ms and under 5000
    // ms.
    settings.timeout = 1;
    terminal.configure(settings);
    QElapsedTimer clock;
    clock.start();

    const kiv::Response response = terminal.sale(100);

    EXPECT_GT(response.errorCode, 0);
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(cashierPort.requests().size(), 1u);
}

} // namespace
