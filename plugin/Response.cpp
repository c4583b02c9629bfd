/*
 * Wraps one host HTTP response with the request's uid and the parsed "response" object of its
 * body. The body is decoded in the request's receipt format before parsing. All the accessors read
 * text fields of that object through text, so a missing or non-text field reads as empty.
 */
#include "plugin/Response.h"

#include <QHash>
#include <QJsonDocument>

#include "plugin/AnswerEncoding.h"

namespace kiv {

namespace {

// Unlisted methods map to 0 through the default in paymentMethod.
const QHash<QString, int> paymentMethodCodes{
    {QStringLiteral("card"), 1},
    {QStringLiteral("qr"), 2},
    {QStringLiteral("bio"), 3},
};

} // namespace

Response::Response(const http::Response& exchange, const QString& requestUid, const QString& receiptFormat)
    : http::Response(exchange)
    , uid(requestUid)
{
    // A body that is not valid JSON gives an empty object, so every field then reads as empty and
    // hasTerminalAnswer is false.
    const QJsonDocument document = QJsonDocument::fromJson(decodeAnswer(body, receiptFormat).toUtf8());
    response = document.object().value(QStringLiteral("response")).toObject();
}

Response Response::unsent(const QString& uid)
{
    http::Response nothing;
    nothing.errorCode = http::NetworkError;
    // NetworkError and an empty body make hasTerminalAnswer false as well as wasSent.
    Response response(nothing, uid);
    response.sent = false;
    return response;
}

bool Response::hasTerminalAnswer() const
{
    // A nonzero positive errorCode fails even when a code is present.
    return errorCode <= 0 && !text(QStringLiteral("responseCode")).isEmpty();
}

bool Response::isSuccess() const
{
    const QString code = text(QStringLiteral("responseCode"));
    // Only "0" and "00" count as success; "000" or a number value do not.
    return code == QLatin1String("0") || code == QLatin1String("00");
}

QString Response::description() const
{
    return text(QStringLiteral("responseDescription"));
}

QStringList Response::receipt() const
{
    const QString key = QStringLiteral("receiptData");
    return response.contains(key) ? QStringList{text(key)} : QStringList{};
}

QString Response::authorizationCode() const
{
    return text(QStringLiteral("authorizationCode"));
}

QString Response::referenceNumber() const
{
    return text(QStringLiteral("referenceNumber"));
}

int Response::paymentMethod() const
{
    return paymentMethodCodes.value(text(QStringLiteral("paymentMethod")), 0);
}

QString Response::text(const QString& key) const
{
    // A value that is not a string, such as a JSON number, reads as empty.
    return response.value(key).toString();
}

} // namespace kiv
