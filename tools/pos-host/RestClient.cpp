/*
 * Sends a JSON body as an HTTP/1.1 POST over a QTcpSocket and waits for the answer in a local
 * event loop. requestBytes builds the exact request text. exchange ends on the first of these: a
 * complete or malformed answer from HttpAnswerReader, a close by the peer, a socket error or the
 * deadline. sendJson first refuses URLs that are not http or have no host, and refuses to run
 * without an application instance. It then stores the outcome in last under responseMutex and
 * returns true only for NoError. lastResponse copies that stored result out under the same mutex.
 */
#include "RestClient.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>
#include <QtDebug>

#include <limits>

#include "HttpAnswerReader.h"

template <>
RestClient* MockFactory<RestClient>::mocked = nullptr;

namespace {

// Off unless asked for: QT_LOGGING_RULES="poshost.restclient.debug=true".
Q_LOGGING_CATEGORY(exchangeLog, "poshost.restclient", QtInfoMsg)

constexpr int maxTimeoutSeconds = std::numeric_limits<int>::max() / 1000;

QByteArray requestBytes(const QUrl& url, const QByteArray& body, const QHash<QString, QString>& headers)
{
    const QByteArray target = url.path(QUrl::FullyEncoded).isEmpty()
        ? QByteArray("/")
        : url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    QByteArray request = "POST " + target + " HTTP/1.1\r\n"
        + "Host: " + url.authority(QUrl::RemoveUserInfo | QUrl::FullyEncoded).toUtf8() + "\r\n";
    // Sorted, so that the same call always puts the same bytes on the wire.
    QStringList names = headers.keys();
    names.sort(Qt::CaseInsensitive);
    for (const QString& name : names) {
        // Host and Content-Length are always written by this function, so caller copies are
        // dropped rather than sent twice.
        if (name.compare(QLatin1String("Host"), Qt::CaseInsensitive) == 0
            || name.compare(QLatin1String("Content-Length"), Qt::CaseInsensitive) == 0)
            continue;
        request += name.toUtf8() + ": " + headers.value(name).toUtf8() + "\r\n";
    }
    // body.size() counts bytes of the compact JSON, which is what Content-Length needs.
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return request;
}

int errorCodeOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return http::ConnectionRefused;
    case QAbstractSocket::HostNotFoundError:
        return http::HostNotFound;
    case QAbstractSocket::SocketTimeoutError:
        return http::TimedOut;
    default:
        return http::NetworkError;
    }
}

http::Response exchange(const QUrl& url, const QByteArray& request, int timeoutSeconds)
{
    http::Response response;
    // end acts only while the code is negative, so the first outcome is kept and signals that
    // arrive later change nothing.
    response.errorCode = -1; // still running
    QEventLoop loop;
    HttpAnswerReader reader;
    QTcpSocket socket;
    // The peer is a local service; no proxy may get in between.
    socket.setProxy(QNetworkProxy::NoProxy);

    const auto end = [&](int errorCode) {
        if (response.errorCode >= 0)
            return;
        response.errorCode = errorCode;
        loop.quit();
    };
    const auto read = [&] {
        switch (reader.feed(socket.readAll())) {
        case HttpAnswerReader::State::Complete:
            end(http::NoError);
            break;
        case HttpAnswerReader::State::Malformed:
            end(http::MalformedAnswer);
            break;
        case HttpAnswerReader::State::Incomplete:
            break;
        }
    };
    const auto closedByPeer = [&] {
        read();
        // Once no more bytes can come, finish decides whether what arrived forms a complete
        // answer; otherwise the result is ConnectionClosed.
        end(reader.finish() == HttpAnswerReader::State::Complete ? http::NoError : http::ConnectionClosed);
    };

    // The request is written only once the connection is up.
    QObject::connect(&socket, &QTcpSocket::connected, &loop, [&] { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, read);
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, closedByPeer);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
        // A remote close is handled like disconnected, so an answer read completely before the
        // close still counts as success.
        if (error == QAbstractSocket::RemoteHostClosedError)
            closedByPeer();
        else
            end(errorCodeOf(error));
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { end(http::TimedOut); });

    // One deadline covers connecting, sending and reading together; setTimeout keeps seconds *
    // 1000 within int.
    deadline.start(timeoutSeconds * 1000);
    socket.connectToHost(url.host(), quint16(url.port(80)));
    // A handler may already have ended the exchange during connectToHost, and a quit before exec
    // would not stop the loop, so exec is skipped then.
    if (response.errorCode < 0)
        loop.exec();
    // The exchange is over: aborting must not run the handlers again.
    QObject::disconnect(&socket, nullptr, &loop, nullptr);
    socket.abort();

    // Only a successful exchange carries a body; every failure returns an empty one.
    if (response.errorCode == http::NoError)
        response.body = reader.body();
    return response;
}

} // namespace

void RestClient::setTimeout(int seconds)
{
    // The upper bound keeps seconds * 1000 in exchange from overflowing int: 2147483 s gives
    // 2147483000 ms, which fits.
    if (seconds < 1 || seconds > maxTimeoutSeconds) {
        qWarning().noquote()
            << QStringLiteral("RestClient: time-out of %1 s refused, keeping %2 s").arg(seconds).arg(timeoutSeconds);
        return;
    }
    timeoutSeconds = seconds;
}

bool RestClient::sendJson(const QUrl& url, const QJsonDocument& document, const QHash<QString, QString>& headers)
{
    http::Response response;
    if (url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
        qWarning().noquote() << "RestClient: cannot send to" << url.toString()
                             << "- only http URLs with a host are served";
        response.errorCode = http::UnsupportedUrl;
    } else if (!QCoreApplication::instance()) {
        qWarning("RestClient: no QCoreApplication, nothing sent");
        response.errorCode = http::NetworkError;
    } else {
        response = exchange(url, requestBytes(url, document.toJson(QJsonDocument::Compact), headers), timeoutSeconds);
    }

    {
        // Stored under the mutex, so lastResponse always copies a whole response.
        QMutexLocker lock(&responseMutex);
        last = response;
    }
    qCDebug(exchangeLog).noquote() << "POST" << url.toString() << "ended with error code" << response.errorCode << "and"
                                   << response.body.size() << "bytes of answer";
    return response.errorCode == http::NoError;
}

http::Response RestClient::lastResponse() const
{
    QMutexLocker lock(&responseMutex);
    return last;
}
