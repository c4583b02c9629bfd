// kiv_pos: a command-line point-of-sale stand-in. Loads the payment plug-in,
// runs one operation and prints the answer and the receipt.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <memory>

#include "Config.h"
#include "tools/pos/PaymentPlugin.h"
#include "tools/pos/PosCommand.h"

namespace {

// Done: the plug-in answered with error 0. Failed: it answered with an error, or the interrupt did
// not happen. Unusable: the command could not be run at all.
enum ExitCode { Done = 0, Failed = 1, Unusable = 2 };

QTextStream& standardOutput()
{
    // A function-local static: created on first use and shared by every caller, so all output goes
    // through one buffer.
    static QTextStream out(stdout);
    return out;
}

QTextStream& errorOutput()
{
    static QTextStream err(stderr);
    return err;
}

int printAnswer(const PaymentProcessingAnswer& answer)
{
    QTextStream& out = standardOutput();
    // The fields come out in a fixed order, then one line per receipt text. The exit code follows
    // answer.error alone.
    out << "error: " << answer.error << '\n'
        << "message: " << answer.message.text() << '\n'
        << "authorizationCode: " << answer.authorizationCode << '\n'
        << "referenceNumber: " << answer.referenceNumber << '\n'
        << "paymentMethod: " << answer.paymentMethod << '\n'
        << "receipt:\n";
    for (const QString& text : answer.receiptTexts)
        out << text << '\n';
    // The stream buffers, so the answer is flushed before the exit code is returned.
    out.flush();
    return answer.error == 0 ? Done : Failed;
}

int refuse(const QString& reason)
{
    // Qt::endl flushes, so the refusal appears even though the process ends soon after.
    errorOutput() << "kiv_pos: " << reason << Qt::endl;
    return Unusable;
}

// `pluginFile` names the plug-in in refusals.
int run(BasicPaymentProcessing& adapter, const QString& pluginFile, const PosCommand& command)
{
    const PaymentProcessingRequest& request = command.request;
    // Each operation first asks the plug-in whether it supports it and refuses before calling it.
    // Close batch and test are called without such a check.
    switch (command.operation) {
    case PosOperation::Payment:
        if (!adapter.acceptsPaymentType(request.type))
            return refuse(QStringLiteral("the plug-in %1 takes no payments of type %2")
                              .arg(pluginFile, QString::number(request.type)));
        return printAnswer(adapter.payment(request));
    case PosOperation::CashAdvance:
        if (!adapter.hasOption(EPaymentProcessingOption::CashAdvance))
            return refuse(QStringLiteral("the plug-in %1 offers no cash advance").arg(pluginFile));
        return printAnswer(adapter.paymentWithCashAdvance(request));
    case PosOperation::Cancel:
        if (!adapter.acceptsCancelType(request.type))
            return refuse(QStringLiteral("the plug-in %1 cancels no payments of type %2")
                              .arg(pluginFile, QString::number(request.type)));
        return printAnswer(adapter.cancel(request));
    case PosOperation::ShortReport:
        if (!adapter.hasOption(processing::Reports))
            return refuse(QStringLiteral("the plug-in %1 prints no reports").arg(pluginFile));
        return printAnswer(adapter.printShortReport());
    case PosOperation::Report:
        if (!adapter.hasOption(processing::Reports))
            return refuse(QStringLiteral("the plug-in %1 prints no reports").arg(pluginFile));
        return printAnswer(adapter.printReport());
    case PosOperation::CloseBatch:
        return printAnswer(adapter.checkTotals(0));
    case PosOperation::Test:
        return printAnswer(adapter.testConnection());
    case PosOperation::Interrupt: {
        if (!adapter.hasOption(processing::Interrupt))
            return refuse(QStringLiteral("the plug-in %1 cannot interrupt payments").arg(pluginFile));
        // An interrupt yields only a flag, not an answer, so it is printed here instead of through
        // printAnswer.
        const bool interrupted = adapter.interruptPayment();
        standardOutput() << "interrupted: " << (interrupted ? "yes" : "no") << Qt::endl;
        return interrupted ? Done : Failed;
    }
    }
    // Reached only when the operation holds a value outside the cases above.
    return Unusable;
}

int runCommandLine(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs one payment operation through the payment plug-in.\n\nCommands (amounts in minor units):\n")
        + posCommandsHelp());
    parser.addHelpOption();
    const QCommandLineOption pluginOption(QStringLiteral("plugin"), QStringLiteral("Payment plug-in to load."),
        QStringLiteral("file"), QStringLiteral(KIV_POS_DEFAULT_PLUGIN));
    const QCommandLineOption configOption(QStringLiteral("config"),
        QStringLiteral("INI file with the plug-in's settings, loaded before the plug-in's own settings file."),
        QStringLiteral("file"));
    parser.addOption(pluginOption);
    parser.addOption(configOption);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("Operation and its arguments."));
    // On --help, or on an option it does not know, QCommandLineParser::process prints and ends the
    // process.
    parser.process(app);

    QString error;
    // The command is parsed before any settings or plug-in are loaded, so a bad command line loads
    // nothing.
    const std::optional<PosCommand> command = parsePosCommand(parser.positionalArguments(), error);
    if (!command)
        return refuse(error);

    // The settings file is read into the shared Config before the plug-in is created, so the
    // plug-in finds them when it starts.
    if (parser.isSet(configOption) && !Singleton<Config>::instance->load(parser.value(configOption), QStringLiteral("processing")))
        return refuse(QStringLiteral("cannot read %1").arg(parser.value(configOption)));

    PaymentPlugin plugin(parser.value(pluginOption));
    // On failure createAdapter leaves its reason in `error`, which becomes the refusal.
    const std::unique_ptr<BasicPaymentProcessing> adapter = plugin.createAdapter(error);
    if (!adapter)
        return refuse(error);
    // The adapter is initialised before any operation is run on it.
    adapter->init(PaymentProcessingContext());
    return run(*adapter, plugin.fileName(), *command);
}

} // namespace

int main(int argc, char* argv[])
{
    // The application object must exist before the parser processes its arguments.
    QCoreApplication app(argc, argv);
    // The host owns the settings; the plug-in reads them from here.
    const auto config = std::make_unique<Config>();
    Singleton<Config>::instance = config.get();
    const int exitCode = runCommandLine(app);
    // Cleared before `config` is destroyed, so the singleton never points at a freed Config.
    Singleton<Config>::instance = nullptr;
    return exitCode;
}
