/*
 * Lets exchanges share one host RestClient one at a time. exchange waits for the recursive mutex,
 * sets the time-out, sends and reads the last response while still holding the mutex, and the
 * scope guard releases it on every return.
 */
#include "plugin/ExclusiveClient.h"

#include <QScopeGuard>

#include <algorithm>
#include <limits>

#include "plugin/HostObject.h"

namespace kiv {

ExclusiveClient::ExclusiveClient()
    : client(makeHostObject<RestClient>())
{
}

std::optional<http::Response> ExclusiveClient::exchange(const QUrl& url, const QJsonDocument& document,
    const QHash<QString, QString>& headers, int timeoutSeconds)
{
    // An exchange holding the client ends within its own time-out.
    const qint64 waitMs = std::min<qint64>(2000LL * std::max(timeoutSeconds, 1), std::numeric_limits<int>::max());
    // The wait is twice the time-out, and at least 2000 ms: 30 seconds waits 60000 ms, while 0 or
    // a negative value waits 2000 ms. The int cap stops a huge time-out from wrapping.
    if (!mutex.tryLock(int(waitMs)))
        return std::nullopt;
    const auto release = qScopeGuard([this] { mutex.unlock(); });
    client->setTimeout(timeoutSeconds);
    client->sendJson(url, document, headers);
    return client->lastResponse();
}

} // namespace kiv
