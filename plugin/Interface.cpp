/*
 * Turns each terminal operation into one JSON body of the form {"request": {operation fields}} and
 * posts it through one of two ExclusiveClient objects. Every operation except the cancel goes
 * through sendRequest on the operations client. sendRequest adds the currency (when there is an
 * amount), the uid and the receipt settings from a snapshot of the settings. The cancel goes on
 * its own client to the listener port. Settings sit behind a mutex, and each request copies them
 * once, so a configure call made mid-request does not change that request.
 */
#include "plugin/Interface.h"

#include <QHash>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QUuid>

namespace kiv {

namespace {

// The base of every request: one "operation" key holding the name, to which callers add their own
// fields.
QJsonObject operationNamed(const QString& name)
{
    return QJsonObject{{QStringLiteral("operation"), name}};
}

// Sent with the settings' currency.
QJsonObject moneyOperation(const QString& name, qint64 amount)
{
    // The amount is sent as decimal text, not a JSON number: 1050 becomes "1050".
    QJsonObject operation = operationNamed(name);
    operation.insert(QStringLiteral("amount"), QString::number(amount));
    return operation;
}

QJsonDocument requestDocument(const QJsonObject& operation)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("request"), operation}});
}

QHash<QString, QString> jsonHeaders()
{
    return {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
}

// The transaction path replaces the base's path, query and fragment.
QUrl transactionUrl(const QUrl& base)
{
    return base.resolved(QUrl(QStringLiteral("/api/1/ecr/transaction")));
}

} // namespace

void Interface::configure(const TerminalSettings& newSettings)
{
    QMutexLocker lock(&settingsMutex);
    // Replaced whole under the lock, so a reader never sees half old and half new settings.
    settings = newSettings;
}

TerminalSettings Interface::current() const
{
    QMutexLocker lock(&settingsMutex);
    // Returns a copy, which callers use as a snapshot for the rest of one request.
    return settings;
}

QString Interface::makeUid() const
{
    // Virtual, so a subclass can supply fixed uids; sendRequest calls it only when no uid was
    // given.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

Response Interface::sale(qint64 amount)
{
    QJsonObject operation = moneyOperation(QStringLiteral("sale"), amount);
    return sendRequest(operation, QString());
}

Response Interface::refund(const QString& referenceNumber, qint64 amount)
{
    QJsonObject operation = moneyOperation(QStringLiteral("refund"), amount);
    operation.insert(QStringLiteral("referenceNumber"), referenceNumber);
    return sendRequest(operation, QString());
}

Response Interface::customerReversal(const QString& referenceNumber, qint64 amount)
{
    QJsonObject operation = moneyOperation(QStringLiteral("customerreversal"), amount);
    operation.insert(QStringLiteral("referenceNumber"), referenceNumber);
    return sendRequest(operation, QString());
}

Response Interface::techReversal(const QString& uid)
{
    QJsonObject operation = operationNamed(QStringLiteral("techreversal"));
    // The only operation that passes a uid. The reversal must carry the uid of the request it
    // undoes, and an empty uid falls back to a fresh one in sendRequest.
    return sendRequest(operation, uid);
}

Response Interface::closeBatch()
{
    QJsonObject operation = operationNamed(QStringLiteral("closebatch"));
    return sendRequest(operation, QString());
}

Response Interface::test()
{
    QJsonObject operation = operationNamed(QStringLiteral("test"));
    return sendRequest(operation, QString());
}

Response Interface::saleCashback(qint64 amount, qint64 cashAmount)
{
    QJsonObject operation = moneyOperation(QStringLiteral("sale_cashback"), amount);
    // The terminal expects the key spelled this way.
    operation.insert(QStringLiteral("cashabackAmount"), QString::number(cashAmount));
    return sendRequest(operation, QString());
}

Response Interface::printCopy(const QString& referenceNumber)
{
    QJsonObject operation = operationNamed(QStringLiteral("print"));
    operation.insert(QStringLiteral("referenceNumber"), referenceNumber);
    return sendRequest(operation, QString());
}

Response Interface::printReport(const QString& reportType)
{
    // Uses the same "print" operation as printCopy, told apart by "reportType" instead of
    // "referenceNumber".
    QJsonObject operation = operationNamed(QStringLiteral("print"));
    operation.insert(QStringLiteral("reportType"), reportType);
    return sendRequest(operation, QString());
}

Response Interface::creditVoucher(qint64 amount)
{
    // The terminal expects a Cyrillic first letter (U+0441) in this name.
    QJsonObject operation = moneyOperation(QStringLiteral(u"\u0441reditvoucher"), amount);
    return sendRequest(operation, QString());
}

Response Interface::balance()
{
    QJsonObject operation = operationNamed(QStringLiteral("balance"));
    return sendRequest(operation, QString());
}

Response Interface::sbpSale(qint64 amount)
{
    QJsonObject operation = moneyOperation(QStringLiteral("sbpsale"), amount);
    return sendRequest(operation, QString());
}

Response Interface::sbpSaleStatus(qint64 amount, const QString& qrcId)
{
    QJsonObject operation = moneyOperation(QStringLiteral("sbpsalestatus"), amount);
    operation.insert(QStringLiteral("qrcId"), qrcId);
    return sendRequest(operation, QString());
}

Response Interface::sbpRefund(qint64 amount, const QString& referenceNumber, const QString& qrcId)
{
    QJsonObject operation = moneyOperation(QStringLiteral("sbprefund"), amount);
    operation.insert(QStringLiteral("referenceNumber"), referenceNumber);
    operation.insert(QStringLiteral("qrcId"), qrcId);
    return sendRequest(operation, QString());
}

Response Interface::sbpRefundStatus(qint64 amount, const QString& referenceNumber, const QString& qrcId)
{
    QJsonObject operation = moneyOperation(QStringLiteral("sbprefundstatus"), amount);
    operation.insert(QStringLiteral("referenceNumber"), referenceNumber);
    operation.insert(QStringLiteral("qrcId"), qrcId);
    return sendRequest(operation, QString());
}

Response Interface::cancelOperation()
{
    const TerminalSettings now = current();
    QUrl listener = transactionUrl(now.base);
    listener.setPort(now.blPort);
    const std::optional<http::Response> exchange
        = interruption.exchange(listener, requestDocument(operationNamed(QStringLiteral("canceloperation"))),
            jsonHeaders(), now.interruptTimeout);
    // This request carries no uid, so both the answer and the unsent case have an empty one. No
    // receipt format is given either, so the body is decoded without one.
    return exchange ? Response(*exchange) : Response::unsent(QString());
}

Response Interface::sendRequest(QJsonObject& operation, const QString& uid)
{
    const TerminalSettings now = current();
    // The uid used is the one returned in the Response, so a caller can later reverse this exact
    // request.
    const QString requestUid = uid.isEmpty() ? makeUid() : uid;
    // Every operation with an amount is in the configured currency.
    if (operation.contains(QStringLiteral("amount")))
        operation.insert(QStringLiteral("currency"), now.currency);
    // operation is a non-const reference, so these fields are also left in the caller's object.
    operation.insert(QStringLiteral("uid"), requestUid);
    operation.insert(QStringLiteral("receiptFormat"), now.receiptFormat);
    // Sent as text like the amount: width 32 becomes "32".
    operation.insert(QStringLiteral("receiptWidth"), QString::number(now.receiptWidth));
    QHash<QString, QString> headers = jsonHeaders();
    headers.insert(QStringLiteral("Connection"), QStringLiteral("close"));
    const std::optional<http::Response> exchange
        = operations.exchange(transactionUrl(now.base), requestDocument(operation), headers, now.timeout);
    // The receipt format goes into the Response so the body is decoded the same way the request
    // asked for it. unsent still keeps the uid.
    return exchange ? Response(*exchange, requestUid, now.receiptFormat) : Response::unsent(requestUid);
}

} // namespace kiv
