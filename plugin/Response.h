#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "HttpResponse.h"

namespace kiv {

// The terminal's answer to one request: the exchange's outcome as the host
// reported it, the request's uid, and the "response" object of the body.
class Response : public http::Response {
public:
    // `exchange` answered the request `uid`; its body is read in the receipt
    // format the request named.
    explicit Response(const http::Response& exchange, const QString& uid = QString(),
        const QString& receiptFormat = QString());
    // The request `uid` was never sent: other exchanges kept the client busy.
    static Response unsent(const QString& uid);

    const QString& requestUid() const { return uid; }
    bool wasSent() const { return sent; }
    // An HTTP answer arrived carrying the terminal's verdict: a "response"
    // object with a non-empty text "responseCode". Without one the outcome
    // of the request is unknown.
    bool hasTerminalAnswer() const;
    bool isSuccess() const;
    QString description() const;
    // One text when the answer carries "receiptData", none otherwise.
    QStringList receipt() const;
    QString authorizationCode() const;
    QString referenceNumber() const;
    // 1 card, 2 qr, 3 bio, 0 anything else.
    int paymentMethod() const;

private:
    QString text(const QString& key) const;

    QString uid;
    bool sent = true;
    QJsonObject response;
};

} // namespace kiv
