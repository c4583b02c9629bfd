/*
 * Tests how ProxyConfig loads, repairs and reports its INI file, which has a single [Proxy]
 * section. A missing file is created from the defaults. An incomplete file is completed, keeping
 * the values it has. A file that cannot be parsed, or has unusable values, is kept as <path>.bad
 * and replaced by the defaults. A link at either path is never written through. Other tests cover
 * inspect, which reports the same findings without touching the directory, along with save,
 * getProxyInfo and the packaged file. The fixture gives each test a scratch directory and routes
 * the core logger into s_log, so warnings are compared word for word.
 */
#include "config/ProxyConfig.h"
#include "config/ProxyConfigKeys.h"
#include "config/Version.h"
#include "logging/Logger.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The exact text written for a missing file. Every key has two comment lines, "#<optional,
// single>" and its default, before it, and an empty default is written as "Key = " with a trailing
// blank. Files are compared with this text byte for byte.
const char* const kDefaultsFile = R"(#<optional>
[Proxy]
#<optional, single>
#<default value: "no">
AutoDetect = no
#<optional, single>
#<default value: "ttyACM0">
SerialPortName = ttyACM0
#<optional, single>
#<default value: "3000">
ConfirmationTimeout = 3000
#<optional, single>
#<default value: "10500">
ServerPort = 10500
#<optional, single>
#<default value: "10115">
FileTransferServerPort = 10115
#<optional, single>
#<default value: "">
LogsDir = 
#<optional, single>
#<default value: "2">
LogLevel = 2
#<optional, single>
#<default value: "no">
HexDump = no
#<optional, single>
#<default value: "8192">
BufferSize = 8192
#<optional, single>
#<default value: "12500">
blServerPort = 12500
#<optional, single>
#<default value: "127.0.0.1">
blServerIp2Connect = 127.0.0.1
#<optional, single>
#<default value: "12500">
blServerPort2Connect = 12500
#<optional, single>
#<default value: "0.0.0.0">
UdpVpnIp = 0.0.0.0
#<optional, single>
#<default value: "12556">
UdpVpnPort = 12556
#<optional, single>
#<default value: "5">
UdpVpnTimeout = 5
#<optional, single>
#<default value: "127.0.0.1">
ServerIp = 127.0.0.1
#<optional, single>
#<default value: "127.0.0.1">
blServerIp = 127.0.0.1
#<optional, single>
#<default value: "127.0.0.1">
FileTransferServerIp = 127.0.0.1
#<optional, single>
#<default value: "30">
CashierRequestTimeout = 30
#<optional, single>
#<default value: "">
MetricsFile = 
#<optional, single>
#<default value: "90">
StopTimeout = 90
#<optional, single>
#<default value: "127.0.0.1">
DnsServerIp = 127.0.0.1
#<optional, single>
#<default value: "">
UploadDir = 
#<optional, single>
#<default value: "5">
CashierChunkTimeout = 5
)";

using kiv_test::readFile;
using kiv_test::writeFile;

// `text` with the line of `key` replaced.
std::string replaceLine(std::string text, const std::string& key, const std::string& line)
{
    // The search includes the newline and " = ", so ServerPort does not match blServerPort or
    // FileTransferServerPort. The +1 skips that newline, and the newline at the end of the line is
    // kept. The key must be present: npos + 1 wraps to 0, and the first line would then be
    // replaced.
    const size_t start = text.find("\n" + key + " = ") + 1;
    return text.replace(start, text.find('\n', start) - start, line);
}

// The file of defaults with the line of `key` replaced.
std::string defaultsWith(const std::string& key, const std::string& line)
{
    // Every key appears once in kDefaultsFile, so this always finds the key it is given.
    return replaceLine(kDefaultsFile, key, line);
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search restarts one character after each hit, so overlapping matches are counted too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class ProxyConfigTest : public testing::Test {
protected:
    // The process id in the name keeps two runs of the tests from sharing a directory.
    static fs::path logsDir() { return fs::temp_directory_path() / ("kiv_config_logs_" + std::to_string(getpid())); }

    static void SetUpTestSuite()
    {
        // The logger is set up once for the whole suite. An extra ostream sink added to the core
        // logger copies every message into s_log, which each test clears before it looks at the
        // log.
        fs::create_directories(logsDir());
        logger::Log::setLogDirectoryPath(logsDir().string() + "/");
        logger::Log::Init(false, 0);
        logger::Log::s_CoreLogger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(s_log));
    }
    static void TearDownTestSuite() { fs::remove_all(logsDir()); }

    void SetUp() override
    {
        s_log.str("");
        _dir = fs::temp_directory_path() / ("kiv_config_" + std::to_string(getpid()));
        // Clearing first removes anything left by an earlier run that used the same name.
        fs::remove_all(_dir);
        fs::create_directories(_dir);
        _path = (_dir / "ProxyConfig.ini").string();
    }
    void TearDown() override { fs::remove_all(_dir); }

    static std::string log() { return s_log.str(); }

    static std::ostringstream s_log;
    fs::path _dir;
    std::string _path;
};

std::ostringstream ProxyConfigTest::s_log;

// Every value a ProxyConfig exposes, in the order of the file.
struct Values {
    bool autoDetect;
    std::string serialPort;
    int confirmationTimeout, serverPort, fileTransferServerPort;
    std::string logsPath;
    int logLevel;
    bool hexDump;
    int bufferSize, blServerPort;
    std::string blServerIp2Connect, blServerPort2Connect, udpVpnIp;
    int udpVpnPort, udpVpnTimeout;
    std::string serverIp, blServerIp, fileTransferServerIp;
};

// Aggregate initialisation follows the field order of Values, so this list must stay in that
// order. It repeats kDefaultsFile for the keys Values holds. blServerPort2Connect is the only port
// held as text.
const Values kDefaultValues{false, "ttyACM0", 3000, 10500, 10115, "", 2, false, 8192, 12500, "127.0.0.1", "12500",
                            "0.0.0.0", 12556, 5, "127.0.0.1", "127.0.0.1", "127.0.0.1"};

void expectValues(const ProxyConfig& config, const Values& expected)
{
    // Some settings are read through getters and the rest as public members. Both are compared the
    // same way.
    EXPECT_EQ(config.getAutoDetectEnable(), expected.autoDetect);
    EXPECT_EQ(config.getSerialPort(), expected.serialPort);
    EXPECT_EQ(config.getConfirmationTimeout(), expected.confirmationTimeout);
    EXPECT_EQ(config.getServerPort(), expected.serverPort);
    EXPECT_EQ(config.getFileTransferServerPort(), expected.fileTransferServerPort);
    EXPECT_EQ(config.getLogsPath(), expected.logsPath);
    EXPECT_EQ(config.getLogLevel(), expected.logLevel);
    EXPECT_EQ(config.getHexDumpEnable(), expected.hexDump);
    EXPECT_EQ(config.getBufferSize(), expected.bufferSize);
    EXPECT_EQ(config.blServerPort, expected.blServerPort);
    EXPECT_EQ(config.blServerIp2Connect, expected.blServerIp2Connect);
    EXPECT_EQ(config.blServerPort2Connect, expected.blServerPort2Connect);
    EXPECT_EQ(config.UdpVpnIp, expected.udpVpnIp);
    EXPECT_EQ(config.UdpVpnPort, expected.udpVpnPort);
    EXPECT_EQ(config.UdpVpnTimeout, expected.udpVpnTimeout);
    EXPECT_EQ(config.ServerIp, expected.serverIp);
    EXPECT_EQ(config.blServerIp, expected.blServerIp);
    EXPECT_EQ(config.FileTransferServerIp, expected.fileTransferServerIp);
}

TEST_F(ProxyConfigTest, EmptyFolderGetsTheFileOfDefaults)
{
    // The second argument is the default logs directory. Empty leaves LogsDir empty, and a fresh
    // file is written without any log line.
    const ProxyConfig config(_path, "");

    EXPECT_EQ(readFile(_path), kDefaultsFile);
    expectValues(config, kDefaultValues);
    EXPECT_EQ(log(), "");
}

TEST_F(ProxyConfigTest, DefaultLogsDirectoryComesFromTheCaller)
{
    const ProxyConfig config(_path, "/opt/kiv,2/logs");
    EXPECT_EQ(config.getLogsPath(), "/opt/kiv,2/logs");
    // The comma is written as "\," so the value reads back as one path rather than a list.
    EXPECT_NE(readFile(_path).find("LogsDir = /opt/kiv\\,2/logs\n"), std::string::npos);
}

TEST_F(ProxyConfigTest, IncompleteFileIsCompletedOnceWithTheFileOrderKept)
{
    writeFile(_path, "[Proxy]\nServerPort = 11000\n");

    const ProxyConfig config(_path, "");

    EXPECT_EQ(config.getServerPort(), 11000);
    EXPECT_EQ(config.getBufferSize(), 8192);
    // The expected file is built from the defaults with ServerPort = 11000. ServerPort's three
    // lines are cut out and reinserted right after "[Proxy]\n", which is 8 characters. Keys
    // already in the file keep their place, and the missing keys follow in the order of the
    // defaults.
    const std::string serverPortLines = "#<optional, single>\n#<default value: \"10500\">\nServerPort = 11000\n";
    std::string expected = defaultsWith("ServerPort", "ServerPort = 11000");
    expected.erase(expected.find(serverPortLines), serverPortLines.size());
    expected.insert(expected.find("[Proxy]\n") + 8, serverPortLines);
    EXPECT_EQ(readFile(_path), expected);
    const std::string warning = "[Proxy config] Config file '" + _path + "' is not full. Config overwrite.";
    EXPECT_EQ(occurrences(log(), warning), 1u) << log();

    // The completed file now has every key, so a second load writes nothing and logs no second
    // warning.
    ProxyConfig again(_path, "");
    EXPECT_EQ(occurrences(log(), warning), 1u) << "a complete file is not rewritten";
}

// The file another user may have replaced by a link: what the link names is
// never written, whether the file is completed, created or kept as .bad.
TEST_F(ProxyConfigTest, NoLinkIsWrittenThrough)
{
    // This path serves two cases: the target of a dangling link, and the file named by the .bad
    // link, which must keep "precious".
    const std::string elsewhere = (_dir / "elsewhere").string();
    const std::string incomplete = "[Proxy]\nServerPort = 11000\n";
    const struct {
        const char* name;
        std::string linked;                 // the link at ProxyConfig.ini names this
        std::optional<std::string> content; // what that holds; none: absent
        std::string badLinked;              // the link at ProxyConfig.ini.bad names this, if not empty
        int serverPort;
        bool fileOfDefaults; // ProxyConfig.ini is then a file of the defaults
    } cases[] = {
        {"incomplete file", _path + ".real", incomplete, "", 11000, false},
        {"no file", elsewhere, std::nullopt, "", 10500, true},
        {"unreadable file, .bad linked", _path + ".real", "[Proxy\n", elsewhere, 10500, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_log.str("");
        // The comma operator runs the removals in order. fs::remove returns false for a path that
        // does not exist, so a case can start from any leftover state.
        fs::remove(_path), fs::remove(_path + ".bad"), fs::remove(c.linked), fs::remove(elsewhere);
        if (c.content)
            writeFile(c.linked, *c.content);
        // symlink(target, link): the config path becomes a link to c.linked.
        ASSERT_EQ(symlink(c.linked.c_str(), _path.c_str()), 0);
        if (!c.badLinked.empty()) {
            writeFile(c.badLinked, "precious");
            ASSERT_EQ(symlink(c.badLinked.c_str(), (_path + ".bad").c_str()), 0);
        }

        const ProxyConfig config(_path, "");

        EXPECT_EQ(config.getServerPort(), c.serverPort);
        // A target that did not exist must not be created through the link, and one that did exist
        // must keep its content.
        EXPECT_EQ(fs::exists(c.linked), c.content.has_value());
        EXPECT_EQ(readFile(c.linked), c.content.value_or(""));
        if (!c.badLinked.empty()) {
            EXPECT_EQ(readFile(c.badLinked), "precious");
        }
        // An incomplete file behind a link is left as it is, and its 11000 is still used. In the
        // other two cases the link is replaced by a regular file of the defaults.
        EXPECT_EQ(fs::is_symlink(_path), !c.fileOfDefaults);
        EXPECT_EQ(readFile(_path), c.fileOfDefaults ? std::string(kDefaultsFile) : *c.content);
    }
    // Over all three cases only the unparsable file is kept as .bad. The link already at .bad is
    // not written through, since "precious" survives.
    EXPECT_EQ(occurrences(log(), "[Proxy config] Config file '" + _path + "' kept as '" + _path + ".bad'"), 1u)
        << log();
}

TEST_F(ProxyConfigTest, ACompletedFileKeepsItsMode)
{
    writeFile(_path, "[Proxy]\nServerPort = 11000\n");
    // 0604 is a mode that ordinary creation with a usual umask does not produce, so keeping it
    // shows the completion preserved the original mode.
    ASSERT_EQ(chmod(_path.c_str(), 0604), 0);

    const ProxyConfig config(_path, "");

    struct stat info {};
    ASSERT_EQ(stat(_path.c_str(), &info), 0);
    // 07777 keeps the permission bits, plus setuid, setgid and sticky, and drops the file-type
    // bits.
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_NE(readFile(_path).find("BufferSize = 8192\n"), std::string::npos);
}

TEST_F(ProxyConfigTest, FileOfAnEarlierVersionGainsTheNewerKeysAtItsEndKeepingItsValues)
{
    const std::string defaults = kDefaultsFile;
    // The first key each earlier version lacked: the addresses, the stop's
    // time-out, the name resolution's address, the upload directory, the
    // cashier's chunk time-out. Added addresses are loopback.
    for (const std::string firstMissing : {"ServerIp", "StopTimeout", "DnsServerIp", "UploadDir", "CashierChunkTimeout"}) {
        SCOPED_TRACE(firstMissing);
        s_log.str("");
        // rfind goes back from the key to the start of its comment block, so the file ends just
        // before that block and holds no half entry. Each missing key is the first of a run that
        // reaches the end of the defaults.
        const size_t cut = defaults.rfind("#<optional, single>", defaults.find("\n" + firstMissing + " = "));
        // UdpVpnIp is set to a value other than its default, to show that a present value survives
        // when newer keys are appended.
        writeFile(_path, replaceLine(defaults.substr(0, cut), "UdpVpnIp", "UdpVpnIp = 127.0.0.1"));

        const ProxyConfig config(_path, "");

        EXPECT_EQ(config.UdpVpnIp, "127.0.0.1");
        EXPECT_EQ(config.ServerIp, "127.0.0.1");
        EXPECT_EQ(config.StopTimeout, 90);
        EXPECT_EQ(config.DnsServerIp, "127.0.0.1");
        EXPECT_EQ(config.UploadDir, "");
        // The newer keys are the last ones in the defaults, so appending them at the end gives
        // back the full defaults text with only UdpVpnIp changed.
        EXPECT_EQ(readFile(_path), defaultsWith("UdpVpnIp", "UdpVpnIp = 127.0.0.1"));
        EXPECT_EQ(occurrences(log(), "[Proxy config] Config file '" + _path + "' is not full. Config overwrite."), 1u);
    }
}

TEST_F(ProxyConfigTest, PackagedFileIsCompleteAndListensOnTheMachineOnly)
{
    // The packaged file is the defaults with UdpVpnIp on loopback and each empty value followed by
    // a comment. The service must read it as complete, with those three values empty.
    std::string expected = replaceLine(kDefaultsFile, "UdpVpnIp", "UdpVpnIp = 127.0.0.1");
    // An empty value followed by a comment: an editor that strips trailing
    // blanks cannot turn it into a line the syntax refuses.
    expected = replaceLine(expected, "LogsDir", "LogsDir = # empty: the logs directory named on the command line");
    expected = replaceLine(expected, "MetricsFile", "MetricsFile = # empty: no metrics file");
    expected = replaceLine(expected, "UploadDir", "UploadDir = # empty: the state directory when one is given, else the program's");
    // KIV_PACKAGED_CONFIG must name the packaged file's path when the test is built.
    ASSERT_EQ(readFile(KIV_PACKAGED_CONFIG), expected);
    EXPECT_EQ(expected.find(" \n"), std::string::npos) << "a line ends in a blank";
    writeFile(_path, expected);

    const ProxyConfig config(_path, "");

    // Loading the packaged file must not rewrite it and must log nothing, so a comment after "="
    // counts as an empty value.
    EXPECT_EQ(readFile(_path), expected) << "the service rewrote the packaged file";
    EXPECT_EQ(log(), "");
    for (const std::string* address :
         {&config.UdpVpnIp, &config.ServerIp, &config.blServerIp, &config.FileTransferServerIp, &config.DnsServerIp})
        EXPECT_EQ(*address, "127.0.0.1");
    EXPECT_EQ(config.getLogsPath(), "");
    EXPECT_EQ(config.MetricsFile, "");
    EXPECT_EQ(config.UploadDir, "");
}

TEST_F(ProxyConfigTest, ValuesOfAFile)
{
    const struct {
        const char* name;
        std::string text;
        bool replacedByDefaults;
        std::function<void(const ProxyConfig&)> check;
    } cases[] = {
        {"hexadecimal port", defaultsWith("ServerPort", "ServerPort = 0x2904"), false,
            [](const ProxyConfig& c) { EXPECT_EQ(c.getServerPort(), 10500); }},
        {"comment after a value", defaultsWith("SerialPortName", "SerialPortName = ttyUSB0 # spare"), false,
            [](const ProxyConfig& c) { EXPECT_EQ(c.getSerialPort(), "ttyUSB0"); }},
        {"unknown key", defaultsWith("HexDump", "HexDump = yes\nFoo = 1"), false,
            [](const ProxyConfig& c) { EXPECT_TRUE(c.getHexDumpEnable()); }},
        {"connect port as text", defaultsWith("blServerPort2Connect", "blServerPort2Connect = 0x30D5"), false,
            [](const ProxyConfig& c) { EXPECT_EQ(c.blServerPort2Connect, "12501"); }},
        {"word that is no boolean", defaultsWith("AutoDetect", "AutoDetect = true"), true,
            [](const ProxyConfig& c) { EXPECT_FALSE(c.getAutoDetectEnable()); }},
        {"path read as a list", defaultsWith("LogsDir", "LogsDir = C:/logs"), true,
            [](const ProxyConfig& c) { EXPECT_EQ(c.getLogsPath(), ""); }},
        {"byte-order mark", "\xEF\xBB\xBF" + defaultsWith("ServerPort", "ServerPort = 11000"), false,
            [](const ProxyConfig& c) { EXPECT_EQ(c.getServerPort(), 11000); }},
        {"port beyond 16 bits", defaultsWith("ServerPort", "ServerPort = 70000"), true,
            [](const ProxyConfig& c) { EXPECT_EQ(c.getServerPort(), 10500); }},
        {"section not ended", "[Proxy\nServerPort = 11000\n", true,
            [](const ProxyConfig& c) { EXPECT_EQ(c.getServerPort(), 10500); }},
        {"duplicate key", "[Proxy]\nServerPort = 1\nServerPort = 2\n", true,
            [](const ProxyConfig& c) { EXPECT_EQ(c.getServerPort(), 10500); }},
    };
    // .bad is written in advance for every case. It is overwritten only when the file is replaced,
    // so a usable file leaves an earlier .bad in place.
    const std::string kept = _path + ".bad";
    // Hexadecimal is accepted: 0x2904 is 10500 and 0x30D5 is 12501, stored as decimal text. A
    // comment after a value is dropped. An unknown key is kept and nothing is rewritten. A
    // byte-order mark is skipped. "true" is not a boolean here, "C:/logs" is read as a list, 70000
    // is beyond 65535, and an unclosed section or a duplicate key each replace the whole file with
    // the defaults.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_log.str("");
        writeFile(_path, c.text);
        writeFile(kept, "from an earlier start");

        const ProxyConfig config(_path, "");

        c.check(config);
        EXPECT_EQ(readFile(_path), c.replacedByDefaults ? std::string(kDefaultsFile) : c.text);
        // An error line is logged only for a rejected file, and it starts with the path followed
        // by the reason.
        EXPECT_EQ(occurrences(log(), "[Proxy config] Error load '" + _path + "' files: "), c.replacedByDefaults ? 1u : 0u)
            << log();
        // The newest unreadable file is kept for the operator.
        EXPECT_EQ(readFile(kept), c.replacedByDefaults ? c.text : "from an earlier start");
        EXPECT_EQ(occurrences(log(), "[Proxy config] Config file '" + _path + "' kept as '" + kept
                      + "'; the defaults replace it."),
            c.replacedByDefaults ? 1u : 0u)
            << log();
    }
}

TEST_F(ProxyConfigTest, BooleanErrorIsLoggedWithOptionAndValue)
{
    writeFile(_path, defaultsWith("AutoDetect", "AutoDetect = true"));
    ProxyConfig config(_path, "");
    // The log names both the option and the value it refused.
    EXPECT_NE(log().find("[Proxy config] Error load '" + _path
                  + "' files: Option 'AutoDetect' parsing failed: String 'true' is not valid boolean type."),
        std::string::npos)
        << log();
}

TEST_F(ProxyConfigTest, FileThatCanNeitherBeCreatedNorReadEndsAfterTheSecondAttempt)
{
    // The parent directory does not exist, so the file can neither be created nor read.
    const std::string path = (_dir / "missing-dir" / "ProxyConfig.ini").string();
    try {
        ProxyConfig config(path, "");
        FAIL() << "constructed";
    } catch (const ProxyConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot load configuration '" + path + "': File reading error");
    }
    // Exactly two load failures are logged, and then the constructor throws ProxyConfigError
    // quoting the same reason.
    EXPECT_EQ(occurrences(log(), "[Proxy config] Error load '" + path + "' files: File reading error"), 2u) << log();
}

TEST_F(ProxyConfigTest, OneArgumentFormReadsACompleteFileAsItIs)
{
    writeFile(_path, defaultsWith("LogsDir", "LogsDir = /var/log/kiv"));
    // The one-argument form keeps the logs directory the file names.
    const ProxyConfig config(_path);
    EXPECT_EQ(config.getLogsPath(), "/var/log/kiv");
    EXPECT_EQ(readFile(_path), defaultsWith("LogsDir", "LogsDir = /var/log/kiv"));
}

TEST_F(ProxyConfigTest, OneArgumentFormCompletesAnIncompleteFile)
{
    writeFile(_path, "[Proxy]\nServerPort = 11000\nLogsDir = /var/log/kiv\n");

    const ProxyConfig config(_path);

    EXPECT_EQ(config.getServerPort(), 11000);
    EXPECT_EQ(config.getLogsPath(), "/var/log/kiv");
    EXPECT_EQ(config.getBufferSize(), 8192);
    // Reading the file again sees the completed file on disk: 11000 is kept and UdpVpnTimeout gets
    // its default of 5.
    const ProxyConfig reread(_path);
    EXPECT_EQ(reread.getServerPort(), 11000);
    EXPECT_EQ(reread.UdpVpnTimeout, 5);
}

TEST_F(ProxyConfigTest, OneArgumentFormCreatesAMissingFile)
{
    const ProxyConfig config(_path);
    EXPECT_EQ(readFile(_path), kDefaultsFile);
    EXPECT_EQ(config.getServerPort(), 10500);
}

TEST_F(ProxyConfigTest, SaveWritesTheMembersBack)
{
    ProxyConfig config(_path, "");
    config.setLogsPath("/srv/logs");
    config.save();
    // Only the LogsDir line changes; the rest of the layout and the comments stay as they were.
    EXPECT_EQ(readFile(_path), defaultsWith("LogsDir", "LogsDir = /srv/logs"));
}

TEST_F(ProxyConfigTest, EveryKeyReachesItsMemberAndSaveWritesItBackUnchanged)
{
    std::string text = kDefaultsFile;
    // Every key is given a value other than its default, so a key that is read into the wrong
    // member or written back from it changes the result.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>> {{"AutoDetect", "yes"},
             {"SerialPortName", "ttyUSB3"}, {"ConfirmationTimeout", "4000"}, {"ServerPort", "10501"},
             {"FileTransferServerPort", "10116"}, {"LogsDir", "/var/log/kiv"}, {"LogLevel", "4"}, {"HexDump", "yes"},
             {"BufferSize", "4096"}, {"blServerPort", "12501"}, {"blServerIp2Connect", "10.0.0.1"},
             {"blServerPort2Connect", "12502"}, {"UdpVpnIp", "127.0.0.2"}, {"UdpVpnPort", "12557"},
             {"UdpVpnTimeout", "7"}, {"ServerIp", "127.0.0.3"}, {"blServerIp", "127.0.0.4"},
             {"FileTransferServerIp", "127.0.0.5"}}) {
        // The same replacement as replaceLine, done in place on the growing text.
        const size_t start = text.find("\n" + key + " = ") + 1;
        text.replace(start, text.find('\n', start) - start, key + " = " + value);
    }
    writeFile(_path, text);

    ProxyConfig config(_path, "");

    expectValues(config, {true, "ttyUSB3", 4000, 10501, 10116, "/var/log/kiv", 4, true, 4096, 12501, "10.0.0.1",
                          "12502", "127.0.0.2", 12557, 7, "127.0.0.3", "127.0.0.4", "127.0.0.5"});
    config.save();
    // Writing back the values just read reproduces the file byte for byte.
    EXPECT_EQ(readFile(_path), text);
}

TEST_F(ProxyConfigTest, SaveKeepsTheKeysTheSupervisorReadsAsTheFileHasThem)
{
    const std::string text = defaultsWith("UdpVpnPort", "UdpVpnPort = 40000");
    writeFile(_path, text);
    ProxyConfig config(_path, "");
    // The change to blServerPort in memory is not written: save leaves this key, and UdpVpnPort's
    // 40000, as the file has them.
    config.blServerPort = 1;
    config.save();
    EXPECT_EQ(readFile(_path), text);
}

TEST_F(ProxyConfigTest, ProxyInfo)
{
    const std::string info = ProxyConfig(_path, "").getProxyInfo(3000);

    // The first 16 characters: "{", a newline, three spaces, "\"proxy\": {" and a newline.
    EXPECT_EQ(info.substr(0, 16), "{\n   \"proxy\": {\n");
    for (const char* line : {"\n       \"serial_port\": \"ttyACM0\",\n", "\n       \"buffer_size\" : 8192,\n",
             "\n       \"confirmation_timeout\" : 3000,\n",
             "\n   \"config_version\": \"0.0.1\",\n", "\n   \"file_srv_port\": 0,\n",
             "\n   \"casher_port\": 40101\n}"})
        EXPECT_NE(info.find(line), std::string::npos) << line;
    EXPECT_NE(info.find("\n       \"version\": \"" + std::string(kProgramVersion) + "\",\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(info, std::regex("\"build_time\": \"\\d\\d\\.\\d\\d\\.\\d{4}\",\n")));
    // os_version must hold five fields separated by '|', with no quote in any field.
    EXPECT_TRUE(std::regex_search(info, std::regex("\"os_version\" : \"[^|\"]*(\\|[^|\"]*){4}\",\n")));
    EXPECT_EQ(info.back(), '}');
}

// Every key as the file would have it, with the config's value.
std::string keyLines(const ProxyConfig& config)
{
    std::ostringstream lines;
    // For each row of the key table, writeKey fills an inicpp option with the config's value, and
    // streaming it gives the line as the file would show it. Comparing two results compares two
    // configs key by key.
    for (const ProxyConfigKey& key : ProxyConfigKeys::rows) {
        inicpp::option option(key.name, std::string());
        writeKey(key, config, option);
        lines << option;
    }
    return lines.str();
}

// The key lines of the file of defaults.
std::string defaultKeyLines()
{
    std::istringstream file(kDefaultsFile);
    std::string lines;
    // Comment lines start with '#' and the section line with '['. Every other line of the defaults
    // is a key line.
    for (std::string line; std::getline(file, line);)
        if (line[0] != '#' && line[0] != '[')
            lines += line + "\n";
    return lines;
}

// The names, sizes and modification times of a directory's entries.
std::set<std::string> snapshot(const fs::path& dir)
{
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir)) {
        struct stat info {};
        stat(entry.path().c_str(), &info);
        // The modification time includes nanoseconds, so a rewrite that keeps the size still
        // changes the set.
        entries.insert(entry.path().filename().string() + " " + std::to_string(info.st_size) + " "
            + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec));
    }
    return entries;
}

std::vector<std::string> namesOf(const std::vector<const ProxyConfigKey*>& keys)
{
    std::vector<std::string> names;
    for (const ProxyConfigKey* key : keys)
        names.emplace_back(key->name);
    return names;
}

TEST_F(ProxyConfigTest, InspectionChangesNothingAndFindsWhatAStartWouldRepair)
{
    using File = ProxyConfigFindings::File;
    // Every key in table order except ServerPort: exactly what the incomplete case is missing.
    std::vector<std::string> allButServerPort;
    for (const ProxyConfigKey& key : ProxyConfigKeys::rows)
        if (std::string(key.name) != "ServerPort")
            allButServerPort.emplace_back(key.name);
    // BufferSize is usable, yet a start runs with its default too.
    std::string unusableValues = defaultsWith("AutoDetect", "AutoDetect = true");
    // BufferSize = 4096 is usable and so is not listed among the unusable values. A start still
    // runs with its default 8192, because the whole file is rejected.
    for (const auto& [key, value] : {std::pair {"ServerPort", "abc"}, {"LogsDir", "C:/logs"}, {"BufferSize", "4096"}})
        unusableValues = replaceLine(unusableValues, key, std::string(key) + " = " + value);
    const struct {
        const char* name;
        std::optional<std::string> text; // none: no file
        File file;
        std::string reason;
        std::vector<std::string> missing;
        std::vector<std::string> unusable; // "Key: values"
        std::vector<std::string> ignored;
        std::string serverPort; // the line a start would use
    } cases[] = {
        {"complete", defaultsWith("ServerPort", "ServerPort = 11000"), File::used, "", {}, {}, {}, "11000"},
        {"byte-order mark", "\xEF\xBB\xBF" + defaultsWith("ServerPort", "ServerPort = 11000"), File::used, "", {}, {},
            {}, "11000"},
        {"incomplete", "[Proxy]\nServerPort = 11000\n", File::used, "", allButServerPort, {}, {}, "11000"},
        {"unknown key and section", defaultsWith("HexDump", "HexDump = no\nFoo = 1") + "[Other]\nx = 1\n", File::used,
            "", {}, {}, {"[Proxy] Foo", "[Other]"}, "10500"},
        {"unparsable", "[Proxy\nServerPort = 11000\n", File::unparsable, "Section not ended on line 1", {}, {}, {},
            "10500"},
        {"unusable values", unusableValues, File::rejected,
            "Option 'AutoDetect' parsing failed: String 'true' is not valid boolean type.", {},
            {"AutoDetect: true", "ServerPort: abc", "LogsDir: C,/logs"}, {}, "10500"},
        {"no file", std::nullopt, File::missing, "No such file or directory", {}, {}, {}, "10500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(_dir);
        fs::create_directories(_dir);
        if (c.text)
            writeFile(_path, *c.text);
        const auto before = snapshot(_dir);
        s_log.str("");

        // inspect returns the findings together with the config that a start would use.
        const ProxyConfigInspection inspection = ProxyConfig::inspect(_path);

        // Nothing in the directory is created, removed or touched, and nothing is logged.
        EXPECT_EQ(snapshot(_dir), before);
        EXPECT_EQ(readFile(_path), c.text.value_or(""));
        EXPECT_EQ(log(), "");
        const ProxyConfigFindings& found = inspection.findings;
        EXPECT_EQ(found.file, c.file);
        EXPECT_EQ(found.reason, c.reason);
        EXPECT_EQ(namesOf(found.missingKeys), c.missing);
        std::vector<std::string> unusable;
        for (const auto& value : found.unusableValues) {
            // The pieces are joined as "Key: first,second". The first piece follows ": " and the
            // rest follow ",", so LogsDir's ["C", "/logs"] gives "LogsDir: C,/logs".
            std::string text = std::string(value.key->name) + ":";
            for (const std::string& piece : value.values)
                text += (text.back() == ':' ? " " : ",") + piece;
            unusable.push_back(text);
        }
        EXPECT_EQ(unusable, c.unusable);
        EXPECT_EQ(found.ignored, c.ignored);
        // The ServerPort line shows which value a start would use: the file's own 11000, or the
        // default 10500 when the file is not used.
        EXPECT_NE(keyLines(inspection.config).find("\nServerPort = " + c.serverPort + "\n"), std::string::npos);

        // A start, which repairs the file, runs with the same values and logs the same reason.
        EXPECT_EQ(keyLines(inspection.config), keyLines(ProxyConfig(_path, "")));
        // Only a file that cannot be parsed or that is rejected makes a start log its reason. It
        // must be the reason that inspect reported.
        if (c.file == File::unparsable || c.file == File::rejected) {
            EXPECT_NE(log().find("' files: " + c.reason + "\n"), std::string::npos) << log();
        }
    }
}

TEST_F(ProxyConfigTest, InspectionOfWhatCannotBeReadChangesNothing)
{
    const struct {
        const char* name;
        std::string path;
        ProxyConfigFindings::File file;
        std::string reason;
    } cases[] = {
        {"no directory", (_dir / "missing" / "ProxyConfig.ini").string(), ProxyConfigFindings::File::missing,
            "No such file or directory"},
        {"a directory", _path, ProxyConfigFindings::File::unreadable, "Is a directory"},
    };
    // A directory is created at the config path for the second case. The first case's missing
    // parent is never created.
    fs::create_directories(_path);
    const auto before = snapshot(_dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyConfigInspection inspection = ProxyConfig::inspect(c.path);
        EXPECT_EQ(inspection.findings.file, c.file);
        EXPECT_EQ(inspection.findings.reason, c.reason);
        // In both cases the config holds exactly the key lines of the defaults.
        EXPECT_EQ(keyLines(inspection.config), defaultKeyLines());
    }
    EXPECT_EQ(snapshot(_dir), before);
    EXPECT_EQ(log(), "");
}

} // namespace
