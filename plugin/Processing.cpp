/*
 * Carries out the host's payment-processing calls. Each call runs through answer: first the owed
 * reversals, then one Interface operation, then processError. processError decides between
 * success, the terminal's refusal, a busy client, and an unknown outcome. For an unknown money
 * operation, processError records the uid in OwedReversals before it tries a technical reversal.
 * The operator can retry that reversal through a dialog, and an owed uid stays in the file until a
 * later sendOwedReversals gets any answer from the terminal. Settings are read from kiv.ini on
 * each init and handed to the Interface.
 */
#include "plugin/Processing.h"

#include <QMutex>
#include <QMutexLocker>
#include <QUrl>
#include <QtDebug>

#include "Config.h"
#include "Dialog.h"
#include "log4qt/logmanager.h"
#include "plugin/AnswerEncoding.h"
#include "plugin/HostObject.h"

namespace kiv {

namespace {

const QString settingsGroup = QStringLiteral("processing");
// The base failure text; processError appends the reversal outcome to it.
const QString failed = QStringLiteral("Не удалось выполнить операцию");

// Adapters of one process may be set up on several threads; the host's
// settings object is one.
QMutex& configMutex()
{
    static QMutex mutex;
    return mutex;
}

// Creates the host's Config singleton the first time it is needed; it is only called under
// configMutex.
Config& hostConfig()
{
    if (!Singleton<Config>::instance)
        Singleton<Config>::instance = new Config;
    return *Singleton<Config>::instance;
}

TerminalSettings readSettings(const QString& file)
{
    QMutexLocker lock(&configMutex());
    Config& config = hostConfig();
    // Loads the file's "processing" group into the shared Config, so reading the values must stay
    // under the same lock.
    config.load(file, settingsGroup);

    const TerminalSettings defaults;
    // Each missing key falls back to the value in a default TerminalSettings.
    const auto text = [&](const char* key, const QString& defaultValue) {
        return config.getString(QLatin1String(key), defaultValue);
    };
    const auto number = [&](const char* key, int defaultValue) { return config.getInt(QLatin1String(key), defaultValue); };

    TerminalSettings settings;
    // TolerantMode accepts a loosely written URL from the file.
    settings.base = QUrl(text("processing.Kiv:url", defaults.base.toString()), QUrl::TolerantMode);
    settings.timeout = number("processing.Kiv:timeout", defaults.timeout);
    settings.interruptTimeout = number("processing.Kiv:interruptTimeout", defaults.interruptTimeout);
    settings.currency = text("processing.Kiv:currency", defaults.currency);
    settings.receiptFormat = text("processing.Kiv:receiptFormat", defaults.receiptFormat);
    settings.receiptWidth = number("processing.Kiv:receiptWidth", defaults.receiptWidth);
    settings.blPort = number("processing.Kiv:blPort", defaults.blPort);
    // An unknown format is kept and sent as it is; only a warning is logged.
    if (!isKnownReceiptFormat(settings.receiptFormat))
        qWarning().noquote() << QStringLiteral("kivprocessing: receiptFormat \"%1\" is not known, answers are read as utf8")
                                    .arg(settings.receiptFormat);
    return settings;
}

} // namespace

Processing::Processing(const QString& settingsDirectory)
    : settingsFile(settingsDirectory + QStringLiteral("/kiv.ini"))
    , interface(std::make_shared<Interface>())
    , owed(settingsDirectory + QStringLiteral("/owed_reversals.json"))
{
    // Registers the plug-in's logger with the host's log set-up; nothing is written to it.
    Log4Qt::LogManager::logger(QStringLiteral("kivprocessing"), QString());

    // Operations advertised to the host; the same three types are handled by payment.
    paymentTypes << PaymentProcessingRequest::Sale << PaymentProcessingRequest::Refund
                 << PaymentProcessingRequest::CreditVoucher;
    cancelTypes << PaymentProcessingRequest::Sale;
    setOption(EPaymentProcessingOption::CashAdvance, true);
    setOption(processing::Interrupt, true);
    setOption(processing::Reports, true);
}

void Processing::init(const PaymentProcessingContext&)
{
    // configure comes first, so owed reversals go to the newly read address.
    interface->configure(readSettings(settingsFile));
    sendOwedReversals();
}

PaymentProcessingAnswer Processing::payment(const PaymentProcessingRequest& request)
{
    switch (request.type) {
    case PaymentProcessingRequest::Sale:
        // Money operations pass reverse = true, so an unknown outcome triggers a technical
        // reversal.
        return answer([&] { return interface->sale(request.amount); }, true, Filled::All);
    case PaymentProcessingRequest::CreditVoucher:
        return answer([&] { return interface->creditVoucher(request.amount); }, true, Filled::All);
    case PaymentProcessingRequest::Refund:
        return answer([&] { return interface->refund(request.referenceNumber, request.amount); }, true, Filled::All);
    // Any other type fails with error 1, no message, and nothing sent.
    default: {
        PaymentProcessingAnswer unsupported;
        unsupported.error = 1;
        return unsupported;
    }
    }
}

PaymentProcessingAnswer Processing::paymentWithCashAdvance(const PaymentProcessingRequest& request)
{
    return answer([&] { return interface->saleCashback(request.amount, request.cashAdvanceAmount); }, true, Filled::All);
}

PaymentProcessingAnswer Processing::cancel(const PaymentProcessingRequest& request)
{
    // Fills the receipt and codes but not the payment method.
    return answer([&] { return interface->customerReversal(request.referenceNumber, request.amount); }, true,
        Filled::ReceiptAndCodes);
}

PaymentProcessingAnswer Processing::printReport()
{
    // Reports pass reverse = false: an unknown outcome only gives the failure text.
    return answer([&] { return interface->printReport(QStringLiteral("audit")); }, false, Filled::Receipt);
}

PaymentProcessingAnswer Processing::printShortReport()
{
    return answer([&] { return interface->printReport(QStringLiteral("summary")); }, false, Filled::Receipt);
}

PaymentProcessingAnswer Processing::checkTotals(int)
{
    // Closing the batch is reversed like a money operation when its outcome is unknown.
    return answer([&] { return interface->closeBatch(); }, true, Filled::Receipt);
}

PaymentProcessingAnswer Processing::testConnection()
{
    return answer([&] { return interface->test(); }, false, Filled::Nothing);
}

bool Processing::interruptPayment()
{
    // True only when the terminal answered the cancel with success. Busy, no answer and refusal
    // all give false.
    return !processError(interface->cancelOperation(), false);
}

Processing::Outcome Processing::reverseOperation(const QString& uid) const
{
    const Response response = interface->techReversal(uid);
    // Success needs both a clean exchange (errorCode 0) and a success code.
    if (response.errorCode == 0 && response.isSuccess())
        return std::nullopt;

    const QString description = response.description();
    // The terminal's description, lower-cased, is used only when it refused. Otherwise, including
    // a success code with a nonzero errorCode, the no-connection text is used.
    const QString reason = !response.isSuccess() && !description.isEmpty()
        ? description.toLower()
        : QStringLiteral("нет связи с терминалом");
    return tr::Tr(tr::undefined, QStringLiteral("Невозможно отменить операцию: %1")).arg(reason);
}

PaymentProcessingAnswer Processing::answer(const std::function<Response()>& exchange, bool reverse, Filled filled)
{
    // Owed reversals go before the new operation, so the terminal sees them first.
    sendOwedReversals();
    const Response response = exchange();
    PaymentProcessingAnswer result;
    // Any error leaves every answer field except error and message at their defaults.
    if (const Outcome error = processError(response, reverse)) {
        result.error = 1;
        result.message = *error;
        return result;
    }

    // Filled is ordered: Receipt gives only the receipt, ReceiptAndCodes adds the codes, and All
    // adds the payment method.
    if (filled >= Filled::Receipt)
        result.receiptTexts = response.receipt();
    if (filled >= Filled::ReceiptAndCodes) {
        result.authorizationCode = response.authorizationCode();
        result.referenceNumber = response.referenceNumber();
    }
    if (filled >= Filled::All)
        result.paymentMethod = response.paymentMethod();
    return result;
}

Processing::Outcome Processing::processError(const Response& response, bool reverse)
{
    // Nothing reached the terminal, so there is nothing to reverse.
    if (!response.wasSent())
        return tr::Tr(tr::undefined, QStringLiteral("Терминал занят другой операцией, повторите позже"));
    // A terminal answer settles the outcome either way, so no reversal is needed.
    if (response.hasTerminalAnswer()) {
        if (response.isSuccess())
            return std::nullopt;
        return tr::Tr(tr::undefined, response.description());
    }
    if (!reverse)
        return tr::Tr(tr::undefined, failed);

    // The operation may have gone through. Owed from now on, so that not even
    // the end of the process in the dialog below forgets it.
    const QString uid = response.requestUid();
    // kept is false when the file is full or cannot be read or written; the reversal is still
    // tried.
    const bool kept = owed.add(uid);
    // Loops until a reversal succeeds or the operator declines. On success the uid is no longer
    // owed.
    for (;;) {
        const Outcome reversalError = reverseOperation(uid);
        if (!reversalError) {
            owed.remove(uid);
            return tr::Tr(tr::undefined, failed + QStringLiteral(". Выполнена техническая отмена"));
        }
        if (!operatorWantsRetry(*reversalError))
            break;
    }
    const QString unknown = failed + QStringLiteral(". Техническая отмена не выполнена, результат операции неизвестен. ");
    // The final text says whether the reversal will be retried later or must be reported by its
    // uid.
    if (kept)
        return tr::Tr(tr::undefined, unknown + QStringLiteral("Отмена будет отправлена снова перед следующей операцией"));
    return tr::Tr(tr::undefined,
        unknown + QStringLiteral("Сохранить отмену не удалось, сообщите в поддержку номер операции %1").arg(uid));
}

bool Processing::operatorWantsRetry(const tr::Tr& reversalError) const
{
    const tr::Tr question = tr::Tr(QStringLiteral("paymentRetryDialogMessage"), QStringLiteral("%1\nПовторить?"))
                                .arg(reversalError);
    // "ОК" in Cyrillic capitals.
    const tr::Tr retry(QStringLiteral("dialogChoiceOk"), QStringLiteral(u"\u041E\u041A"));
    const tr::Tr giveUp(QStringLiteral("dialogChoiceCancel"), QStringLiteral("Отмена"));
    // The dialog's result is taken directly as the retry choice.
    return makeHostObject<Dialog>()->askChoice(question, 0, retry, giveUp, 0);
}

void Processing::sendOwedReversals()
{
    // uids returns a snapshot, oldest first. remove inside the loop changes only the file, not
    // this list.
    for (const QString& uid : owed.uids()) {
        const Response response = interface->techReversal(uid);
        // Stops at the first reversal with no terminal answer, including when the client is busy,
        // and keeps it and the later ones for the next round.
        if (!response.hasTerminalAnswer())
            return;
        // A refusal is still an answer: the uid leaves the file and the refusal is only logged.
        owed.remove(uid);
        if (!response.isSuccess())
            qWarning().noquote() << QStringLiteral("kivprocessing: the terminal refused the owed reversal of %1: %2")
                                        .arg(uid, response.description());
    }
}

} // namespace kiv
