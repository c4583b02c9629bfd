#pragma once

#include <QByteArray>
#include <QString>

namespace kiv {

// The terminal writes its whole answer in the receipt format the request
// named: "cp866" (code page 866, any letter case) or UTF-8 ("utf8").
bool isKnownReceiptFormat(const QString& format);

// The answer's bytes as text; a format that is not known is read as UTF-8,
// and bytes that are not UTF-8 there become U+FFFD.
QString decodeAnswer(const QByteArray& bytes, const QString& receiptFormat);

} // namespace kiv
