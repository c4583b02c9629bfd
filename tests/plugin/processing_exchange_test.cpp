#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Config.h"
#include "plugin/Processing.h"
#include "tests/plugin/support/AnswerMatching.h"
#include "tests/plugin/support/LocalHttpServer.h"
#include "tests/plugin/support/QtPrinters.h"
#include "tests/plugin/support/QtTestApplication.h"

// The adapter over the host's real RestClient, against servers on loopback
// standing in for the service's cashier and listener ports.
namespace {

const QByteArray saleApproved = R"({"response":{"responseCode":"00","receiptData":"ЧЕК","authorizationCode":"A1"}})";
const QByteArray cancelRefused = R"({"response":{"responseCode":"12","responseDescription":"Нет операции"}})";

QByteArray httpAnswer(const QByteArray& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

bool wholeRequest(const QByteArray& bytes)
{
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    const qsizetype lengthAt = bytes.toLower().indexOf("content-length:");
    const qsizetype length = lengthAt < 0 ? 0 : bytes.mid(lengthAt + 15, bytes.indexOf("\r\n", lengthAt) - lengthAt - 15).trimmed().toLongLong();
    return bytes.size() >= headEnd + 4 + length;
}

// The cashier and the listener port of a service whose terminal answers a
// sale and a cancel request at the same moment: it holds whichever request
// comes first until the other is in too, then writes both answers at once,
// in the order asked for.
class SimultaneousAnswers {
public:
    SimultaneousAnswers()
    {
        for (Port* port : {&cashier, &listener}) {
            if (!port->server.listen(QHostAddress::LocalHost, 0))
                throw std::runtime_error("cannot listen");
            QObject::connect(&port->server, &QTcpServer::newConnection, &port->server, [this, port] { accept(*port); });
        }
    }

    quint16 cashierPort() const { return cashier.server.serverPort(); }
    quint16 listenerPort() const { return listener.server.serverPort(); }

    // Serves until both requests are answered, for at most 10 s.
    bool answerBoth(bool answerSaleFirst)
    {
        saleFirst = answerSaleFirst;
        answered = false;
        QTimer::singleShot(10000, &serving, &QEventLoop::quit);
        serving.exec();
        return answered;
    }

private:
    struct Port {
        QTcpServer server;
        QByteArray answer;
        QTcpSocket* held = nullptr;
        QByteArray request;
    };

    void accept(Port& port)
    {
        QTcpSocket* socket = port.server.nextPendingConnection();
        port.held = socket;
        port.request.clear();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, &port, socket] {
            port.request += socket->readAll();
            if (wholeRequest(cashier.request) && wholeRequest(listener.request))
                answer();
        });
    }

    void answer()
    {
        Port& first = saleFirst ? cashier : listener;
        Port& second = saleFirst ? listener : cashier;
        for (Port* port : {&first, &second}) {
            port->held->write(httpAnswer(port == &cashier ? saleApproved : cancelRefused));
            port->held->flush();
            port->held->disconnectFromHost();
            port->held = nullptr;
            port->request.clear();
        }
        answered = true;
        serving.quit();
    }

    Port cashier;
    Port listener;
    QEventLoop serving;
    bool saleFirst = true;
    bool answered = false;
};

class ProcessingExchangeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureQtApplication(); }

    ~ProcessingExchangeTest() override { Singleton<Config>::instance = nullptr; }

    void init(quint16 cashierPort, quint16 listenerPort, int timeout, int interruptTimeout)
    {
        QFile settings(directory.filePath("kiv.ini"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QStringLiteral("[Kiv]\nurl=http://127.0.0.1:%1\nblPort=%2\ntimeout=%3\ninterruptTimeout=%4\n")
                           .arg(cashierPort)
                           .arg(listenerPort)
                           .arg(timeout)
                           .arg(interruptTimeout)
                           .toUtf8());
        settings.close();
        Singleton<Config>::instance = &config;
        adapter.init(PaymentProcessingContext());
    }

    Config config;
    QTemporaryDir directory;
    kiv::Processing adapter{directory.path()};
};

// Makes two exchanges that end close together meet: the host's client logs
// each exchange once it has kept the answer, and the first to log waits there
// until the second has logged too. A client shared by both would then hand
// one of them the other's answer every time.
class ExchangesMeet {
public:
    ExchangesMeet()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("poshost.restclient.debug=true"));
        previous = qInstallMessageHandler(&ExchangesMeet::logged);
    }
    ~ExchangesMeet()
    {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
    }

private:
    static void logged(QtMsgType, const QMessageLogContext& context, const QString&)
    {
        if (qstrcmp(context.category, "poshost.restclient") != 0)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        if (++ended % 2 == 1)
            met.wait_for(lock, std::chrono::seconds(2), [] { return ended % 2 == 0; });
        else
            met.notify_all();
    }

    static inline std::mutex mutex;
    static inline std::condition_variable met;
    static inline unsigned ended = 0;
    QtMessageHandler previous;
};

// The POS interrupts from another thread while the sale waits, and the
// terminal answers both at the same moment, in either order: neither may take
// the other's answer.
TEST_F(ProcessingExchangeTest, SaleAndInterruptionOnTwoThreadsEachGetTheirOwnAnswer)
{
    SimultaneousAnswers service;
    init(service.cashierPort(), service.listenerPort(), 5, 5);
    const ExchangesMeet meeting;
    PaymentProcessingRequest sale;
    sale.amount = 1500;
    PaymentProcessingAnswer approved;
    approved.receiptTexts = QStringList{"ЧЕК"};
    approved.authorizationCode = "A1";

    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        for (const bool saleFirst : {true, false}) {
            SCOPED_TRACE(testing::Message() << "round " << round << (saleFirst ? ", sale" : ", cancel") << " answered first");
            PaymentProcessingAnswer saleAnswer;
            bool interrupted = true;
            std::thread payment([&] { saleAnswer = adapter.payment(sale); });
            std::thread interruption([&] { interrupted = adapter.interruptPayment(); });
            EXPECT_TRUE(service.answerBoth(saleFirst));
            // Each ends within its time-out even when it was not answered.
            payment.join();
            interruption.join();

            EXPECT_EQ(saleAnswer, approved);
            EXPECT_FALSE(interrupted);
        }
    }
}

TEST_F(ProcessingExchangeTest, InterruptionGivesUpAfterItsOwnTimeOut)
{
    LocalHttpServer cashierPort;
    LocalHttpServer listenerPort;
    listenerPort.setBehaviour(LocalHttpServer::Behaviour::NeverAnswer);
    init(cashierPort.port(), listenerPort.port(), 60, 1);
    QElapsedTimer clock;
    clock.start();

    EXPECT_FALSE(adapter.interruptPayment());

    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(listenerPort.requests().size(), 1u);
}

} // namespace
