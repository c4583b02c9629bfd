#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace kiv {

// Technical reversals owed to the terminal: operations whose outcome is
// unknown until the terminal answers their reversal. Kept in a file, so that
// neither an operator who gives up retrying nor a restart of the POS
// forgets one. Any thread; the adapters of a process share one lock over
// the file, which is replaced whole on every change.
class OwedReversals {
public:
    // More are refused: something is wrong that needs a person.
    static constexpr qsizetype capacity = 256;

    explicit OwedReversals(const QString& path);

    // False, with the reason logged, when the file cannot take it.
    bool add(const QString& uid);
    void remove(const QString& uid);
    // Oldest first; none when the file is missing, or unreadable (logged).
    QStringList uids() const;

private:
    // Nothing when the file exists but cannot be read as a list.
    std::optional<QJsonArray> read() const;
    bool write(const QJsonArray& owed) const;

    const QString path;
};

} // namespace kiv
