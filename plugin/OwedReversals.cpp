/*
 * Keeps a list of uids in a JSON file of the form {"owedReversals": [{"uid", "since"}, ...]}. Each
 * public call takes one mutex shared by every instance in the process, reads the whole file,
 * changes the list and writes it back whole. A file that exists but cannot be parsed is never
 * overwritten: add then fails and remove does nothing. An empty list deletes the file.
 */
#include "plugin/OwedReversals.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QtDebug>

namespace kiv {

namespace {

QMutex& fileMutex()
{
    // A function-local static, so every OwedReversals in the process takes the same lock, whatever
    // its path.
    static QMutex mutex;
    return mutex;
}

const QString listKey = QStringLiteral("owedReversals");
const QString uidKey = QStringLiteral("uid");
const QString sinceKey = QStringLiteral("since");

// Linear scan returning the first match, or -1. Entries that are not objects or lack a string uid
// compare as an empty string.
qsizetype indexOf(const QJsonArray& owed, const QString& uid)
{
    for (qsizetype i = 0; i < owed.size(); ++i) {
        if (owed[i].toObject().value(uidKey).toString() == uid)
            return i;
    }
    return -1;
}

} // namespace

OwedReversals::OwedReversals(const QString& file)
    : path(file)
{
}

bool OwedReversals::add(const QString& uid)
{
    QMutexLocker lock(&fileMutex());
    std::optional<QJsonArray> owed = read();
    // The file is left as it is when it cannot be read, and the uid is not kept.
    if (!owed)
        return false;
    if (indexOf(*owed, uid) >= 0)
        return true;
    // The list holds at most capacity entries: with 256 already present, the 257th uid is refused.
    if (owed->size() >= capacity) {
        qWarning().noquote() << QStringLiteral("kivprocessing: %1 already holds %2 owed reversals, %3 not kept")
                                    .arg(path)
                                    .arg(capacity)
                                    .arg(uid);
        return false;
    }
    // Appended at the end, so the file order is oldest first. "since" records the UTC time of
    // adding in ISO form.
    owed->append(QJsonObject{{uidKey, uid}, {sinceKey, QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}});
    return write(*owed);
}

void OwedReversals::remove(const QString& uid)
{
    QMutexLocker lock(&fileMutex());
    std::optional<QJsonArray> owed = read();
    // A missing uid or an unreadable file both leave the file untouched.
    const qsizetype index = owed ? indexOf(*owed, uid) : -1;
    if (index < 0)
        return;
    owed->removeAt(index);
    // A failed write is only logged by write; the uid then stays in the old file.
    write(*owed);
}

QStringList OwedReversals::uids() const
{
    QMutexLocker lock(&fileMutex());
    QStringList uids;
    for (const QJsonValue& entry : read().value_or(QJsonArray()))
        uids << entry.toObject().value(uidKey).toString();
    // Entries without a string uid read as empty strings and are dropped here.
    uids.removeAll(QString());
    return uids;
}

std::optional<QJsonArray> OwedReversals::read() const
{
    QFile file(path);
    // A missing file is the normal empty state, not an error.
    if (!file.exists())
        return QJsonArray();
    QString reason;
    QJsonParseError error{};
    if (file.open(QIODevice::ReadOnly)) {
        // A top-level value that is not an object, or that has no array under the key, gives an
        // undefined value, so it fails the isArray test.
        const QJsonValue list = QJsonDocument::fromJson(file.readAll(), &error).object().value(listKey);
        if (list.isArray())
            return list.toArray();
        // A parse error names the JSON fault; valid JSON without the array names the missing key.
        reason = error.error != QJsonParseError::NoError ? error.errorString()
                                                         : QStringLiteral("no \"%1\" list").arg(listKey);
    } else {
        reason = file.errorString();
    }
    // Left as it is: it may still name reversals a person has to send.
    qWarning().noquote() << QStringLiteral("kivprocessing: cannot read the owed reversals in %1: %2").arg(path, reason);
    return std::nullopt;
}

bool OwedReversals::write(const QJsonArray& owed) const
{
    if (owed.isEmpty()) {
        // Success also when remove fails because the file is already gone.
        if (QFile::remove(path) || !QFile::exists(path))
            return true;
        qWarning().noquote() << "kivprocessing: cannot remove" << path;
        return false;
    }
    // QSaveFile writes a temporary file and commit replaces the target, so an interruption leaves
    // either the old list or the new one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(QJsonDocument(QJsonObject{{listKey, owed}}).toJson()) < 0 || !file.commit()) {
        qWarning().noquote()
            << QStringLiteral("kivprocessing: cannot write the owed reversals to %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace kiv
