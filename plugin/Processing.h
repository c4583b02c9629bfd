#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include "BasicPaymentProcessing.h"
#include "Tr.h"
#include "plugin/Interface.h"
#include "plugin/OwedReversals.h"
#include "plugin/Response.h"

namespace kiv {

// The payment-processing object the host drives: each host operation becomes
// one terminal operation, and a money operation whose outcome is unknown is
// undone by a technical reversal, retried for as long as the operator asks
// and, once the operator gives up, before every later operation until the
// terminal answers it. The host may call it from several threads at once.
class Processing : public QObject, public BasicPaymentProcessing {
    Q_OBJECT
    Q_INTERFACES(BasicPaymentProcessing)

public:
    // Empty on success, else the text to show the operator.
    using Outcome = std::optional<tr::Tr>;

    // `settingsDirectory` holds the settings file kiv.ini and the file of
    // owed reversals.
    explicit Processing(const QString& settingsDirectory = QStringLiteral("/morvel/cash/paysystems/kiv"));

    // Reads the settings again on every call, then sends owed reversals.
    void init(const PaymentProcessingContext& context) override;
    PaymentProcessingAnswer payment(const PaymentProcessingRequest& request) override;
    PaymentProcessingAnswer paymentWithCashAdvance(const PaymentProcessingRequest& request) override;
    PaymentProcessingAnswer cancel(const PaymentProcessingRequest& request) override;
    PaymentProcessingAnswer printReport() override;
    PaymentProcessingAnswer printShortReport() override;
    PaymentProcessingAnswer checkTotals(int shift) override;
    PaymentProcessingAnswer testConnection() override;
    bool interruptPayment() override;

    // Reverses the operation whose request carried `uid`.
    virtual Outcome reverseOperation(const QString& uid) const;

private:
    // Answer fields filled on success besides error and message.
    enum class Filled { Nothing, Receipt, ReceiptAndCodes, All };

    // Sends the owed reversals, then runs `exchange`.
    PaymentProcessingAnswer answer(const std::function<Response()>& exchange, bool reverse, Filled filled);
    Outcome processError(const Response& response, bool reverse);
    bool operatorWantsRetry(const tr::Tr& reversalError) const;
    // Those the terminal answers are no longer owed; the first it does not
    // answer ends the round.
    void sendOwedReversals();

    const QString settingsFile;
    std::shared_ptr<Interface> interface;
    OwedReversals owed;
};

} // namespace kiv
