#pragma once

#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QUrl>

#include "plugin/ExclusiveClient.h"
#include "plugin/Response.h"

namespace kiv {

// What the terminal client is told by the adapter's settings.
struct TerminalSettings {
    // Only its scheme, host and port count: the transaction path replaces
    // the rest.
    QUrl base{QStringLiteral("http://127.0.0.1:10500")};
    int timeout = 120;
    // The cancel request's: the POS waits for it.
    int interruptTimeout = 10;
    QString currency = QStringLiteral("643");
    QString receiptFormat = QStringLiteral("utf8");
    int receiptWidth = 32;
    // The service's local tunnel listener, on the base's host: target of the
    // cancel request.
    int blPort = 12500;
};

// Client of the terminal's transaction interface: one JSON request per
// operation, posted through the service's cashier port. Any thread: every
// request returns its own answer. Requests through the cashier port run one
// at a time; the cancel request has a client of its own, so it can run while
// an operation waits for the terminal.
class Interface {
public:
    virtual ~Interface() = default;

    // Replaces all settings at once; requests already started keep theirs.
    void configure(const TerminalSettings& settings);

    // A new random uid: 36 lower-case characters, no braces.
    virtual QString makeUid() const;

    Response sale(qint64 amount);
    Response refund(const QString& referenceNumber, qint64 amount);
    Response customerReversal(const QString& referenceNumber, qint64 amount);
    // Carries the given uid, or a fresh one when it is empty.
    Response techReversal(const QString& uid);
    Response closeBatch();
    Response test();
    Response saleCashback(qint64 amount, qint64 cashAmount);
    Response printCopy(const QString& referenceNumber);
    Response printReport(const QString& reportType);
    Response creditVoucher(qint64 amount);
    Response balance();
    Response sbpSale(qint64 amount);
    Response sbpSaleStatus(qint64 amount, const QString& qrcId);
    Response sbpRefund(qint64 amount, const QString& referenceNumber, const QString& qrcId);
    Response sbpRefundStatus(qint64 amount, const QString& referenceNumber, const QString& qrcId);
    // Sent to the listener port, bare: no uid, receipt settings or
    // "Connection" header.
    Response cancelOperation();

private:
    TerminalSettings current() const;
    Response sendRequest(QJsonObject& operation, const QString& uid);

    ExclusiveClient operations;
    ExclusiveClient interruption;
    mutable QMutex settingsMutex;
    TerminalSettings settings;
};

} // namespace kiv
