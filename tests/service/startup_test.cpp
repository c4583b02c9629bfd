// The start-up of the real kiv_proxy binary: command line, lock file, daemon
// start, the choice of the log directory, the modes of what it creates and
// the failures that end the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/LogFileName.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

using namespace kiv_test;
using namespace std::chrono_literals;

// Path of the binary under test, supplied at build time as KIV_PROXY_BIN; the help test takes its
// default directories from the part before the last slash.
const std::string kBinary = KIV_PROXY_BIN;
// Every started instance competes for this one fixed path, so these tests share it with any real
// instance on the machine, and LockHolder's flock expectation fails while one runs.
const char* const kLockFile = "/run/kiv_proxy/KivProxy.lock";

using kiv_test::writeFile;

// True only for an existing regular file; stat follows a symbolic link, so a link to a regular
// file also counts.
bool isFile(const std::string& path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// True only when the path exists and resolves to a directory.
bool isDir(const std::string& path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Plays a running instance: holds the lock with the given content.
class LockHolder {
public:
    // Creates the directory if it is missing (the mkdir result is ignored, since it usually exists
    // already), opens or creates the lock file, and takes an exclusive non-blocking flock. It then
    // empties the file and writes `content` at offset 0, so a short or empty content leaves no
    // older bytes behind.
    explicit LockHolder(const std::string& content)
    {
        mkdir("/run/kiv_proxy", 0700);
        _fd = open(kLockFile, O_RDWR | O_CREAT, 0644);
        EXPECT_GE(_fd, 0);
        EXPECT_EQ(flock(_fd, LOCK_EX | LOCK_NB), 0) << "another kiv_proxy holds " << kLockFile;
        EXPECT_EQ(ftruncate(_fd, 0), 0);
        EXPECT_EQ(pwrite(_fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    }
    // Closing the only descriptor releases the flock, but the file and its content stay for later
    // readers such as lockPid.
    ~LockHolder() { close(_fd); }

private:
    int _fd = -1;
};

// A second open gives a separate open file description, so its own non-blocking exclusive flock
// fails exactly when someone else holds the lock. A missing file counts as not held. A lock this
// call takes is dropped again at close.
bool lockIsHeld()
{
    const int fd = open(kLockFile, O_RDWR);
    if (fd < 0)
        return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

// Reads the first four bytes as a native int32; a missing file or a file shorter than four bytes
// yields 0, which the tests treat as no known PID.
int32_t lockPid()
{
    int32_t pid = 0;
    const int fd = open(kLockFile, O_RDONLY);
    if (fd >= 0) {
        if (pread(fd, &pid, sizeof(pid), 0) != sizeof(pid))
            pid = 0;
        close(fd);
    }
    return pid;
}

// Keeps only the permission and special bits; a path that cannot be stat'd gives 0, so it never
// matches an expected mode such as 0640.
mode_t modeOf(const std::string& path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Puts whatever is at the lock path aside, and back at the end.
class LockPathAside {
public:
    // lstat sees a link at the path itself, not its target. Whatever is there is renamed aside,
    // and a failed rename throws, so the test never replaces the real lock entry.
    LockPathAside()
    {
        mkdir("/run/kiv_proxy", 0700);
        struct stat info{};
        _had = lstat(kLockFile, &info) == 0;
        if (_had && rename(kLockFile, _aside.c_str()) != 0)
            throw std::runtime_error("cannot move the lock file aside");
    }
    // Removes whatever the test placed at the lock path (a symbolic link, for example), then puts
    // back the original entry if there was one.
    ~LockPathAside()
    {
        unlink(kLockFile);
        if (_had)
            rename(_aside.c_str(), kLockFile);
    }

private:
    // The test process's PID in the suffix keeps test processes running at once from colliding
    // over the aside name.
    const std::string _aside = std::string(kLockFile) + ".aside-" + std::to_string(getpid());
    bool _had = false;
};

// Each test gets a fresh TempDir, which holds the config and logs subdirectories and the stdout
// and stderr files of every child started in it.
class Startup : public ::testing::Test {
protected:
    TempDir dir;
    std::string configDir() const { return dir.path() + "/config"; }
    std::string logsDir() const { return dir.path() + "/logs"; }
    std::string todaysLog() const { return logsDir() + "/" + kiv_test::todaysLogName(); }

    // Counts every occurrence of the version banner in today's log, searching again from one
    // character past each match; a missing log counts 0.
    size_t bannerCount() const
    {
        const std::string log = readFile(todaysLog());
        const std::string banner = "Service started as usual application - Version 0.0.15";
        size_t count = 0;
        for (auto at = log.find(banner); at != std::string::npos; at = log.find(banner, at + 1))
            ++count;
        return count;
    }

    // Runs in the foreground until its banner is logged, then stops it.
    // Returns what it wrote to standard output and error until then.
    std::string runUntilStarted(const std::vector<std::string>& args)
    {
        // Taking the count first lets this work on a log that already holds banners from earlier
        // starts, which the restart test depends on.
        const size_t before = bannerCount();
        ChildProcess proxy(args, dir.path());
        // On timeout the expectation fails but the output is still returned; the ChildProcess
        // destructor then stops the proxy at the end of this scope.
        EXPECT_TRUE(waitFor([&] { return bannerCount() > before; })) << proxy.out() << proxy.err();
        return proxy.out() + proxy.err();
    }
};

// A held lock with arbitrary content does not matter here: --version must print and exit 0 before
// any lock or directory step, so neither directory appears.
TEST_F(Startup, VersionTouchesNeitherLockNorLog)
{
    LockHolder running("\x01\x02\x03\x04");
    ChildProcess proxy({kBinary, "--version", configDir(), logsDir()}, dir.path());
    ASSERT_TRUE(proxy.waitExit());
    EXPECT_EQ(proxy.status(), 0);
    EXPECT_EQ(proxy.out(), "ver. 0.0.15\n");
    EXPECT_FALSE(isDir(logsDir()));
    EXPECT_FALSE(isDir(configDir()));
}

// The check runs beside a held lock, prints the loaded value, and leaves the lock content alone:
// lockPid still reads the bytes LockHolder wrote.
TEST_F(Startup, ConfigCheckRunsBesideARunningInstance)
{
    LockHolder running("\x01\x02\x03\x04");
    ASSERT_EQ(mkdir(configDir().c_str(), 0755), 0);
    writeFile(configDir() + "/ProxyConfig.ini", "[Proxy]\nServerPort = 11000\n");
    ChildProcess check({kBinary, "--check-config", configDir()}, dir.path());
    ASSERT_TRUE(check.waitExit());
    EXPECT_EQ(check.status(), 0) << check.out();
    EXPECT_NE(check.out().find("\nServerPort = 11000\n"), std::string::npos) << check.out();
    EXPECT_EQ(lockPid(), 0x04030201);
}

// For a binary at /build/bin/kiv_proxy, exeDir is /build/bin, so the help must contain "(default:
// /build/bin)" and "(default: /build/bin/logs)" along with the listed port numbers.
TEST_F(Startup, HelpNamesTheDefaultDirectoriesAndPorts)
{
    LockHolder running("");
    ChildProcess proxy({kBinary, "--help"}, dir.path());
    ASSERT_TRUE(proxy.waitExit());
    EXPECT_EQ(proxy.status(), 0);
    const std::string help = proxy.out();
    const std::string exeDir = kBinary.substr(0, kBinary.rfind('/'));
    const std::vector<std::string> parts = {"Usage: kiv_proxy [-d | WORD] [CONFIG_DIR LOGS_DIR [STATE_DIR]]",
        "kiv_proxy --check-config [CONFIG_DIR]",
        "(default: " + exeDir + ")", "(default: " + exeDir + "/logs)", "10500", "12500", "12556", "10115", "9053"};
    for (const auto& part : parts)
        EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
}

// One case holds four bytes that the proxy reports as a PID; the other holds an empty file, for
// which no PID can be read.
TEST_F(Startup, SecondInstanceIsRefused)
{
    const struct {
        std::string lockContent;
        std::string message;
    } cases[] = {
        {std::string("\x39\x30\x00\x00", 4), "The proxy service is already running by PID: 12345\n"},
        {"", "The proxy service is already running (PID unknown)\n"},
    };
    // Each LockHolder is destroyed at the end of its iteration, so the next case takes the lock
    // again; a refused start must exit 1 before it creates the logs directory.
    for (const auto& c : cases) {
        LockHolder running(c.lockContent);
        ChildProcess proxy({kBinary, "run", configDir(), logsDir()}, dir.path());
        ASSERT_TRUE(proxy.waitExit());
        EXPECT_EQ(proxy.status(), 1);
        EXPECT_EQ(proxy.out(), c.message);
        EXPECT_FALSE(isDir(logsDir()));
    }
}

// Any user may create a file in /tmp: one there, locked, keeps no start out.
TEST_F(Startup, ALockFileInTheSharedTmpDoesNotStopTheStart)
{
    const char* const shared = "/tmp/KivProxy.lock";
    // The file is removed afterwards only when this test created it.
    const bool had = access(shared, F_OK) == 0;
    const int fd = open(shared, O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    // The test itself holds the /tmp lock, yet the banner must still appear.
    runUntilStarted({kBinary, "run", configDir(), logsDir()});
    close(fd);
    if (!had)
        unlink(shared);
}

// Two starts in a row must leave two starter banners in the same daily file. The foreground run
// never logs the daemon line, and the config directory is created on the way.
TEST_F(Startup, ForegroundLogsToTheDailyFileAndAppendsOnRestart)
{
    runUntilStarted({kBinary, "run", configDir(), logsDir()});
    runUntilStarted({kBinary, "run", configDir(), logsDir()});

    const std::string log = readFile(todaysLog());
    const std::string banner = "[info] KivProxy: ================ KIV Proxy Linux service starter ================\n";
    const auto first = log.find(banner);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(banner, first + 1), std::string::npos) << "second start did not append";
    EXPECT_EQ(log.find("Proxy daemon enable"), std::string::npos);
    EXPECT_TRUE(isDir(configDir()));
}

// The config directory does not exist beforehand, so the proxy both creates it and writes the
// defaults file into it.
TEST_F(Startup, EmptyConfigurationFolderGetsTheDefaultsFile)
{
    const std::string said = runUntilStarted({kBinary, "run", configDir(), logsDir()});
    const std::string ini = readFile(configDir() + "/ProxyConfig.ini");
    // rfind with position 0 can only match at the start, so comparing with 0 is a starts-with
    // check.
    EXPECT_EQ(ini.rfind("#<optional>\n[Proxy]\n", 0), 0u) << ini;
    EXPECT_NE(ini.find("\nLogsDir = \n"), std::string::npos) << ini;
    // An empty LogsDir means the directory on the command line: nothing is missing.
    EXPECT_EQ(said.find("logs directory not exist"), std::string::npos) << said;
    EXPECT_EQ(said.find("Cannot create log dir"), std::string::npos) << said;
}

// The partial file names a directory that does not exist. The proxy must create it, log there, say
// so on standard output, never create the command-line logs directory, and rewrite the file with
// the missing defaults.
TEST_F(Startup, ConfiguredLogsDirectoryIsCreated)
{
    const std::string configured = dir.path() + "/configured";
    ASSERT_EQ(mkdir(configDir().c_str(), 0755), 0);
    writeFile(configDir() + "/ProxyConfig.ini", "[Proxy]\nLogsDir = " + configured + "\nLogLevel = 1\n");

    ChildProcess proxy({kBinary, "run", configDir(), logsDir()}, dir.path());
    const std::string log = configured + "/" + kiv_test::todaysLogName();
    // The wait watches the configured log, not bannerCount: todaysLog points into the command-line
    // directory, which stays absent.
    ASSERT_TRUE(waitFor([&] { return readFile(log).find("Version 0.0.15") != std::string::npos; })) << proxy.err();
    proxy.terminate();
    EXPECT_NE(proxy.out().find("Current logs directory not exist: " + configured + "\n"), std::string::npos);
    EXPECT_FALSE(isDir(logsDir()));
    // The incomplete file was completed, and the configured values kept.
    const std::string ini = readFile(configDir() + "/ProxyConfig.ini");
    EXPECT_NE(ini.find("LogLevel = 1\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("ServerPort = 10500\n"), std::string::npos) << ini;
}

// No directory can be created under /proc, so the configured path fails and the start falls back
// to the command-line directory, where runUntilStarted finds the banner.
TEST_F(Startup, UnusableLogsDirectoryFallsBackToTheDefault)
{
    ASSERT_EQ(mkdir(configDir().c_str(), 0755), 0);
    writeFile(configDir() + "/ProxyConfig.ini", "[Proxy]\nLogsDir = /proc/kiv-no-such-dir/logs\n");
    const std::string said = runUntilStarted({kBinary, "run", configDir(), logsDir()});
    EXPECT_NE(said.find("Cannot create log dir, sets default path: "), std::string::npos) << said;
}

// Others could plant a link where the log is opened, or read what it keeps.
TEST_F(Startup, ALogsDirectoryOthersMayWriteIsRefusedWithTheReason)
{
    const std::string shared = dir.path() + "/shared";
    // mkdir followed by chmod sets 0770 whatever the umask, so the directory is certainly
    // group-writable.
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0770), 0);
    ASSERT_EQ(mkdir(configDir().c_str(), 0755), 0);
    writeFile(configDir() + "/ProxyConfig.ini", "[Proxy]\nLogsDir = " + shared + "\n");
    // With the configured directory refused, the log goes to the default logsDir, which records
    // the reason; no log file is created in the shared directory.
    runUntilStarted({kBinary, "run", configDir(), logsDir()});
    EXPECT_NE(readFile(todaysLog()).find("[error] KivProxy: Logs directory '" + shared + "' refused: group-writable\n"),
              std::string::npos);
    EXPECT_FALSE(isFile(shared + "/" + kiv_test::todaysLogName()));

    // With the default refused as well, the start ends saying why.
    ASSERT_EQ(chmod(logsDir().c_str(), 0757), 0);
    ChildProcess proxy({kBinary, "run", configDir(), logsDir()}, dir.path());
    ASSERT_TRUE(proxy.waitExit());
    EXPECT_EQ(proxy.status(), 1);
    EXPECT_NE(proxy.err().find("Logs directory '" + logsDir() + "' refused: world-writable\n"), std::string::npos)
        << proxy.err();
}

// It holds the issued cashier operations, uploads and log archives: there is
// no other place for them, so the start ends, in the log and on standard error.
TEST_F(Startup, AStateDirectoryThatCannotBeTrustedEndsTheStart)
{
    // One case is a world-writable directory made by the test, the other a path under /proc that
    // cannot be stat'd; mode 0 marks the second.
    const struct {
        std::string stateDir;
        mode_t mode; // 0: not made by the test
        std::string reason;
    } cases[] = {
        {dir.path() + "/shared", 0777, "world-writable"},
        {"/proc/kiv-no-such-dir/state", 0, "cannot be examined: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stateDir);
        if (c.mode != 0) {
            ASSERT_EQ(mkdir(c.stateDir.c_str(), 0700), 0);
            ASSERT_EQ(chmod(c.stateDir.c_str(), c.mode), 0);
        }
        ChildProcess proxy({kBinary, "run", configDir(), logsDir(), c.stateDir}, dir.path());
        ASSERT_TRUE(proxy.waitExit());
        EXPECT_EQ(proxy.status(), 1);
        const std::string line = "State directory '" + c.stateDir + "' refused: " + c.reason + "\n";
        EXPECT_NE(proxy.err().find(line), std::string::npos) << proxy.err();
        // The refusal is in today's log as well, so the log is already open when the state
        // directory is checked. The cashier file appears neither there nor in the config
        // directory.
        EXPECT_NE(readFile(todaysLog()).find("[error] KivProxy: " + line), std::string::npos);
        EXPECT_FALSE(isFile(c.stateDir + "/CashierOperations"));
        EXPECT_FALSE(isFile(configDir() + "/CashierOperations"));
    }
}

// The logs path under /proc can be neither created nor opened, so there is nowhere to log: the
// start ends with status 1 and both failures on standard error.
TEST_F(Startup, NoUsableLogsDirectoryEndsWithAClearMessage)
{
    const std::string impossible = "/proc/kiv-no-such-dir/logs";
    ChildProcess proxy({kBinary, "run", configDir(), impossible}, dir.path());
    ASSERT_TRUE(proxy.waitExit());
    EXPECT_EQ(proxy.status(), 1);
    EXPECT_NE(proxy.err().find("cannot create default dir directiry: "), std::string::npos) << proxy.err();
    EXPECT_NE(proxy.err().find("Cannot open the log file in " + impossible + "/"), std::string::npos) << proxy.err();
}

TEST_F(Startup, ConfigurationThatCanNeitherBeReadNorCreatedEndsTheStart)
{
    ASSERT_EQ(mkdir(configDir().c_str(), 0755), 0);
    // A directory at the file's path can be neither read as an ini file nor replaced by one.
    ASSERT_EQ(mkdir((configDir() + "/ProxyConfig.ini").c_str(), 0755), 0);
    ChildProcess proxy({kBinary, "run", configDir(), logsDir()}, dir.path());
    ASSERT_TRUE(proxy.waitExit());
    EXPECT_EQ(proxy.status(), 1);
    const std::string reason = proxy.err();
    EXPECT_EQ(reason.rfind("Cannot load configuration '" + configDir() + "/ProxyConfig.ini': ", 0), 0u) << reason;
    // The single newline shows the reason is the only line written to standard error.
    EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << reason;
}

TEST_F(Startup, UnknownArgumentsRunInTheForeground)
{
    // Fewer than three arguments: the words are ignored and nothing crashes.
    for (const auto& args : {std::vector<std::string>{kBinary, "--bogus"},
                                                std::vector<std::string>{kBinary, "x", "y"}}) {
        ChildProcess proxy(args, dir.path());
        ASSERT_TRUE(waitFor([&] { return proxy.out().find("Version 0.0.15") != std::string::npos; }))
            << proxy.out() << proxy.err();
        proxy.terminate();
    }
}

// The parent must exit 0 once it has detached, and the banner is then written by the process that
// stays.
TEST_F(Startup, DaemonDetachesAndHoldsTheLock)
{
    ChildProcess parent({kBinary, "-d", configDir(), logsDir()}, dir.path());
    ASSERT_TRUE(parent.waitExit());
    EXPECT_EQ(parent.status(), 0);

    ASSERT_TRUE(waitFor([&] { return bannerCount() > 0; }));
    const std::string log = readFile(todaysLog());
    const std::string line = "[info] KivProxy: Proxy daemon enable\n";
    const auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    // A second match after the first one would mean the console copy of the line was also written
    // to the file.
    EXPECT_EQ(log.find("Proxy daemon enable", at + line.size()), std::string::npos) << "console output reached the file";

    // The lock file gives the daemon's PID, which must differ from that of the process the test
    // started.
    const pid_t daemon = lockPid();
    EXPECT_NE(daemon, parent.pid());
    // Until it ends, the daemon holds the lock under its own identifier.
    if (kill(daemon, 0) == 0) {
        // The daemon may end between the two probes, so a free lock is accepted only if it is
        // already gone.
        EXPECT_TRUE(lockIsHeld() || kill(daemon, 0) != 0);
        kill(daemon, SIGTERM);
    }
    // After SIGTERM, the lock must be released within waitFor's default ten seconds.
    EXPECT_TRUE(waitFor([] { return !lockIsHeld(); }));
    EXPECT_EQ(parent.out(), ""); // the daemon's output goes nowhere
}

TEST_F(Startup, LockPathThatIsASymbolicLinkEndsTheStart)
{
    LockPathAside aside;
    const std::string target = dir.path() + "/elsewhere";
    // The link target does not exist; if the proxy followed the link while opening with create,
    // the target would appear.
    ASSERT_EQ(symlink(target.c_str(), kLockFile), 0);

    ChildProcess proxy({kBinary, "run", configDir(), logsDir()}, dir.path());
    // The shorter limit still fails the test promptly if the proxy hangs instead of refusing.
    ASSERT_TRUE(proxy.waitExit(5s));
    EXPECT_EQ(proxy.status(), 1);
    EXPECT_EQ(proxy.err(), std::string("Cannot open the lock file ") + kLockFile + ": it is a symbolic link\n");
    EXPECT_EQ(access(target.c_str(), F_OK), -1) << "the link was followed";
}

TEST_F(Startup, BusyCashierPortEndsWithStatusOneAndItsLineOnStandardError)
{
    // The LoopbackServer holds a port, and the config points ServerPort at it, so the proxy's bind
    // must fail.
    LoopbackServer other;
    ASSERT_EQ(mkdir(configDir().c_str(), 0755), 0);
    writeFile(configDir() + "/ProxyConfig.ini",
        "[Proxy]\nServerPort = " + std::to_string(other.port()) + "\nLogsDir = " + logsDir() + "\n");

    ChildProcess proxy({kBinary, "run", configDir(), logsDir()}, dir.path());
    ASSERT_TRUE(proxy.waitExit());
    EXPECT_EQ(proxy.status(), 1);
    EXPECT_EQ(proxy.err(),
        "[Proxy service] Can't bind proxy service socket with port " + std::to_string(other.port()) + ". Error 3 \n");
}

// Each expected line must appear exactly once and after the previous one, and all of them before
// the starter banner.
TEST_F(Startup, ConfigurationLinesOfTheStartReachTheLogOnceInOrder)
{
    const std::string ini = configDir() + "/ProxyConfig.ini";
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"unreadable", "[Proxy\nServerPort = 11000\n",
            {"[error] KivProxy: [Proxy config] Error load '" + ini + "' files: Section not ended on line 1\n",
                "[warning] KivProxy: [Proxy config] Config file '" + ini + "' kept as '" + ini
                    + ".bad'; the defaults replace it.\n"}},
        {"incomplete", "[Proxy]\nLogLevel = 1\n",
            {"[warning] KivProxy: [Proxy config] Config file '" + ini + "' is not full. Config overwrite.\n"}},
    };
    mkdir(configDir().c_str(), 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the log first means only this case's run is searched.
        unlink(todaysLog().c_str());
        writeFile(ini, c.text);

        runUntilStarted({kBinary, "run", configDir(), logsDir()});

        const std::string log = readFile(todaysLog());
        size_t at = 0;
        for (const std::string& line : c.lines) {
            const size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << log;
            EXPECT_EQ(log.find(line, found + 1), std::string::npos) << "twice: " << line;
            // Moving `at` past each match enforces the listed order.
            at = found + line.size();
        }
        EXPECT_LT(at, log.find("KIV Proxy Linux service starter")) << log;
    }
    // The unreadable case saved its text as .bad, and the incomplete case that follows must not
    // replace it.
    EXPECT_EQ(readFile(ini + ".bad"), cases[0].text);
}

TEST_F(Startup, FilesAreReadableByTheGroupOnlyWhateverTheUmask)
{
    // With the umask cleared and inherited by the child, the expected 0750 and 0640 modes can only
    // come from the proxy itself.
    const mode_t inherited = umask(0);
    for (const char* mode : {"run", "-d"}) {
        SCOPED_TRACE(mode);
        // Each mode gets its own scratch directory, so the second run starts with nothing in
        // place.
        TempDir scratch;
        const std::string config = scratch.path() + "/config", logs = scratch.path() + "/logs",
                          state = scratch.path() + "/state";
        ChildProcess proxy({kBinary, mode, config, logs, state}, scratch.path());
        const std::string log = logs + "/" + kiv_test::todaysLogName();
        EXPECT_TRUE(waitFor([&] { return readFile(log).find("Version 0.0.15") != std::string::npos; }))
            << proxy.err();
        EXPECT_EQ(modeOf(config), 0750u);
        EXPECT_EQ(modeOf(config + "/ProxyConfig.ini"), 0640u);
        EXPECT_EQ(modeOf(logs), 0750u);
        EXPECT_EQ(modeOf(log), 0640u);
        // The state directory is made after the version is logged: its first file shows it is there.
        EXPECT_TRUE(waitFor([&] { return modeOf(state + "/CashierOperations") == 0640u; }));
        EXPECT_EQ(modeOf(state), 0750u);
        // In daemon mode the started process may already be gone, so the daemon is stopped through
        // the PID in the lock; terminate covers the foreground run.
        if (mode == std::string("-d") && lockPid() > 0)
            kill(lockPid(), SIGTERM);
        proxy.terminate();
        EXPECT_TRUE(waitFor([] { return !lockIsHeld(); }));
    }
    // The umask is restored so later tests in the process are not affected.
    umask(inherited);
}

} // namespace
