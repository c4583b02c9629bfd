/*
 * Loads a payment plug-in file and asks its factory for an adapter, checking each step in turn:
 * the metadata must exist, its IID and className must be the expected pair, the library must load,
 * and getObject must return a non-null object. Every failure puts a message naming the file into
 * error and returns null. On success the returned unique_ptr owns the adapter.
 */
#include "tools/pos/PaymentPlugin.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QMetaObject>

namespace {

const QString factoryInterfaceId = QStringLiteral("KivPaymentProcessingRegisterFactory");
const QString factoryClassName = QStringLiteral("KivPaymentProcessingFactory");

} // namespace

PaymentPlugin::PaymentPlugin(const QString& path)
    // QPluginLoader looks a relative name up in the library paths, not in the
    // working directory, and names no file when it is not found there.
    : file(QFileInfo(path).absoluteFilePath())
    , loader(file)
{
}

std::unique_ptr<BasicPaymentProcessing> PaymentPlugin::createAdapter(QString& error)
{
    // Reads the embedded metadata without loading the library, so a foreign file is refused before
    // any of its code runs.
    const QJsonObject metaData = loader.metaData();
    if (metaData.isEmpty()) {
        error = QStringLiteral("%1 is not a Qt plug-in: %2").arg(file, loader.errorString());
        return nullptr;
    }
    const QString interfaceId = metaData.value(QStringLiteral("IID")).toString();
    const QString className = metaData.value(QStringLiteral("className")).toString();
    if (interfaceId != factoryInterfaceId || className != factoryClassName) {
        error = QStringLiteral("%1 is not a payment plug-in (interface \"%2\", class \"%3\")")
                    .arg(file, interfaceId, className);
        return nullptr;
    }

    QObject* factory = loader.instance();
    if (!factory) {
        error = QStringLiteral("cannot load %1: %2").arg(file, loader.errorString());
        return nullptr;
    }
    AbstractPaymentProcessing* adapter = nullptr;
    // Calls getObject on this thread. The call fails when the factory has no such invokable
    // method, and a null result is refused the same way.
    if (!QMetaObject::invokeMethod(factory, "getObject", Qt::DirectConnection,
            Q_RETURN_ARG(AbstractPaymentProcessing*, adapter))
        || !adapter) {
        error = QStringLiteral("the factory of %1 gave no payment object").arg(file);
        return nullptr;
    }
    return std::unique_ptr<BasicPaymentProcessing>(adapter);
}
