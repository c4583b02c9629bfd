#pragma once

#include <QPluginLoader>
#include <QString>

#include <memory>

#include "BasicPaymentProcessing.h"

// Loads a payment plug-in the way the host does: by its metadata and the
// factory's getObject, never by linking it.
class PaymentPlugin {
public:
    // A relative path is taken from the working directory.
    explicit PaymentPlugin(const QString& path);

    // A new adapter, or nothing with the reason, naming the file, in `error`.
    std::unique_ptr<BasicPaymentProcessing> createAdapter(QString& error);

    // The absolute path, for messages.
    const QString& fileName() const { return file; }

private:
    const QString file;
    QPluginLoader loader;
};
