/*
 * Runs the built kiv_pos program (KIV_POS_FILE) as a child process against a LocalHttpServer on
 * loopback, then checks its exit status, what it printed and the requests the server got. Before
 * each test the fixture writes a temporary settings file whose [Kiv] url is the server's, and
 * run() passes it with --config ahead of the test's own arguments. A test first sets the server's
 * canned answer with answerWith, then calls run, then inspects cashierPort.requests(). The
 * expected statuses are 0 for an approval, 1 for a refusal, and 2 for a bad command line or
 * plug-in, with nothing sent.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>

#include "tests/plugin/support/LocalHttpServer.h"
#include "tests/plugin/support/QtTestApplication.h"

// kiv_pos with the built plug-in, against a loopback server standing in for the service.
namespace {

// The exit status and the UTF-8-decoded standard output and error of one kiv_pos run.
struct PosRun {
    int exitCode;
    QString out;
    QString err;
};

class KivPosTest : public ::testing::Test {
protected:
    // Runs once, before the first fixture of the suite is built, so the Qt objects each fixture
    // makes have their application in place.
    static void SetUpTestSuite() { ensureQtApplication(); }

    // Closes the settings file after writing so kiv_pos reads it whole; the QTemporaryFile keeps
    // the file on disk, under the same fileName, until the fixture is destroyed.
    KivPosTest()
    {
        EXPECT_TRUE(settings.open());
        settings.write(QStringLiteral("[Kiv]\nurl=%1\ntimeout=5\n").arg(cashierPort.url().toString()).toUtf8());
        settings.close();
    }

    // Keeps this thread's event loop running, so the server is served while kiv_pos runs.
    PosRun run(const QStringList& arguments, const QString& workingDirectory = QString())
    {
        // The server in this thread answers only while loop.exec() runs, which is why a blocking
        // waitForFinished is not used here.
        QProcess pos;
        pos.setWorkingDirectory(workingDirectory);
        QEventLoop loop;
        QObject::connect(&pos, &QProcess::finished, &loop, &QEventLoop::quit);
        // A failed start also ends the loop, so a missing program does not cost the full 30-second
        // limit.
        QObject::connect(&pos, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        pos.start(QStringLiteral(KIV_POS_FILE), QStringList{"--config", settings.fileName()} + arguments);
        // kiv_pos sees end of input at once rather than waiting on stdin.
        pos.closeWriteChannel();
        loop.exec();
        EXPECT_EQ(pos.state(), QProcess::NotRunning) << "kiv_pos did not end";
        // A run that hit the 30-second limit is killed, so no child outlives the fixture and its
        // server.
        if (pos.state() != QProcess::NotRunning) {
            pos.kill();
            pos.waitForFinished(5000);
        }
        return {pos.exitCode(), QString::fromUtf8(pos.readAllStandardOutput()), QString::fromUtf8(pos.readAllStandardError())};
    }

    LocalHttpServer cashierPort;
    QTemporaryFile settings;
};

TEST_F(KivPosTest, SalePrintsTheAnswerAndTheReceipt)
{
    cashierPort.answerWith(200, R"({"response":{"responseCode":"00","receiptData":"ОПЛАТА 15.00","authorizationCode":"AC77",)"
                                R"("referenceNumber":"RRN1","paymentMethod":"card"}})");

    const PosRun sale = run({"sale", "1500"});

    EXPECT_EQ(sale.exitCode, 0) << sale.err.toStdString();
    // The server's paymentMethod "card" is expected to print as 1, message stays empty because the
    // answer has no responseDescription, and the receipt follows its own "receipt:" line.
    EXPECT_EQ(sale.out.toStdString(),
        "error: 0\nmessage: \nauthorizationCode: AC77\nreferenceNumber: RRN1\npaymentMethod: 1\nreceipt:\nОПЛАТА 15.00\n");
    ASSERT_EQ(cashierPort.requests().size(), 1u);
    // The amount reaches the service as the JSON string "1500", the same text given on the command
    // line.
    const QJsonObject request = QJsonDocument::fromJson(cashierPort.requests()[0].body).object()["request"].toObject();
    EXPECT_EQ(request["operation"].toString(), "sale");
    EXPECT_EQ(request["amount"].toString(), "1500");
}

TEST_F(KivPosTest, RefusalEndsWithStatusOne)
{
    cashierPort.answerWith(200, R"({"response":{"responseCode":"51","responseDescription":"Недостаточно средств"}})");

    const PosRun refund = run({"refund", "700", "RRN1"});

    // A refusal ends with 1, which tells it apart from the status 2 of a bad command line.
    EXPECT_EQ(refund.exitCode, 1);
    EXPECT_TRUE(refund.out.contains("message: Недостаточно средств\n")) << refund.out.toStdString();
}

TEST_F(KivPosTest, BadCommandLinesAreRefusedBeforeAnythingIsSent)
{
    const QStringList cases[] = {
        {},
        {"sell", "100"},
        {"sale"},
        {"sale", "12.50"},
        {"sale", "0"},
        {"cashadvance", "100", "3000000000"},
        {"--plugin", "/nonexistent/libNothing.so", "test"},
    };
    // Each case is a separate kiv_pos run; after all of them the server must still have no
    // request.
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const PosRun bad = run(arguments);
        EXPECT_EQ(bad.exitCode, 2);
        EXPECT_TRUE(bad.err.startsWith("kiv_pos: ")) << bad.err.toStdString();
    }
    EXPECT_TRUE(cashierPort.requests().empty());
}

// As a user types it in the build directory: relative to the working directory.
TEST_F(KivPosTest, RelativePluginPathIsTakenFromTheWorkingDirectory)
{
    cashierPort.answerWith(200, R"({"response":{"responseCode":"00"}})");
    const QFileInfo plugin(QStringLiteral(KIV_PLUGIN_FILE));
    // For a plug-in at /b/p/lib.so, the working directory becomes /b and the argument p/lib.so.
    QDir buildDirectory = plugin.dir();
    // cdUp fails only if the plug-in's directory is the root.
    ASSERT_TRUE(buildDirectory.cdUp());

    const PosRun sale = run({"--plugin", plugin.dir().dirName() + '/' + plugin.fileName(), "sale", "1500"},
        buildDirectory.path());

    EXPECT_EQ(sale.exitCode, 0) << sale.err.toStdString();
    EXPECT_EQ(cashierPort.requests().size(), 1u);
}

TEST_F(KivPosTest, PluginErrorsNameTheFile)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    // A file that exists but is not a library, to fail differently from the missing name.
    QFile text(directory.filePath(QStringLiteral("libText.so")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a library\n");
    text.close();
    // canonicalPath resolves symbolic links in the temporary directory's path; the expected prefix
    // is that resolved form.
    const QString workingDirectory = QDir(directory.path()).canonicalPath();

    for (const QString name : {"libMissing.so", "libText.so"}) {
        SCOPED_TRACE(name.toStdString());
        const PosRun bad = run({"--plugin", name, "test"}, directory.path());
        EXPECT_EQ(bad.exitCode, 2);
        // Each error must name the relative argument joined onto the working directory, followed
        // by a space.
        EXPECT_TRUE(bad.err.startsWith(QStringLiteral("kiv_pos: %1/%2 ").arg(workingDirectory, name)))
            << bad.err.toStdString();
    }
    EXPECT_TRUE(cashierPort.requests().empty());
}

} // namespace
