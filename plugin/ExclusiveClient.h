#pragma once

#include <QHash>
#include <QJsonDocument>
#include <QRecursiveMutex>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

#include "HttpResponse.h"
#include "RestClient.h"

namespace kiv {

// A host RestClient that serves one exchange at a time. The host's client
// keeps only the last exchange's answer, so each exchange holds it from its
// request until it has read its answer. A call nested through the event loop
// on the same thread runs whole inside the exchange it interrupts, and so
// still reads its own answer.
class ExclusiveClient {
public:
    ExclusiveClient();

    // The exchange's outcome; nothing, and nothing sent, when other exchanges
    // kept the client for twice the time-out.
    std::optional<http::Response> exchange(const QUrl& url, const QJsonDocument& document,
        const QHash<QString, QString>& headers, int timeoutSeconds);

private:
    std::shared_ptr<RestClient> client;
    QRecursiveMutex mutex;
};

} // namespace kiv
