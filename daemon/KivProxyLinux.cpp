// Entry of kiv_proxy: command line, daemon start, single-instance lock,
// log set-up and hand-over to the supervisor.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <libgen.h>
#include <malloc.h>
#include <string>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LibMisc/FileSystem.h"
#include "config/ProxyConfig.h"
#include "config/Version.h"
#include "logging/Logger.h"
#include "logging/StartupLog.h"
#include "control/ConfigCheck.h"
#include "control/ControlSocket.h"
#include "service/LogsDirectory.h"
#include "daemon/ProxySvc.h"
#include "service/SettingsInUse.h"
#include "control/CaptureClient.h"
#include "control/StatusClient.h"

namespace {

// In the service's own directory: in the shared /tmp any user could create
// it first and so keep every start out.
const std::string kLockFile = std::string(kiv_proxy::kRuntimeDirectory) + "/KivProxy.lock";
// Files the service creates are 0640 and directories 0750: the configuration,
// the logs (which carry payment traffic), its state and uploads are nobody
// else's business.
constexpr mode_t kUmask = 027;
constexpr mode_t kDirectoryMode = 0750;
const char* const kConfigFileName = "ProxyConfig.ini";
constexpr int kMallocArenas = 2;

std::string configFile(const std::string& configDir) { return configDir + "/" + kConfigFileName; }

} // namespace

// Returns with the lock held, or ends the process with status 1.
void locKProxyFileInProcess()
{
    if (mkdir(kiv_proxy::kRuntimeDirectory, 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "Cannot create %s: %s\n", kiv_proxy::kRuntimeDirectory, strerror(errno));
        exit(1);
    }
    // Kept open for the life of the process: the advisory lock marks the running instance.
    // A link there must not make the service write elsewhere.
    const int fd = open(kLockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            fprintf(stderr, "Cannot open the lock file %s: it is a symbolic link\n", kLockFile.c_str());
        else
            fprintf(stderr, "Cannot open the lock file %s: %s\n", kLockFile.c_str(), strerror(error));
        exit(1);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int32_t pid = 0;
        if (pread(fd, &pid, sizeof(pid), 0) > 0)
            printf("The proxy service is already running by PID: %i\n", pid);
        else
            printf("The proxy service is already running (PID unknown)\n");
        exit(1);
    }
    const int32_t own = getpid();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, &own, sizeof(own), 0) != static_cast<ssize_t>(sizeof(own)))
        perror("Cannot write the process id to the lock file");
}

namespace {

struct LogSettings {
    std::string directory;
    bool hexDump;
    int level;
};

// The log's settings from the configuration, or the end of the program when
// it can neither be read nor created.
LogSettings logSettings(const std::string& iniPath, const std::string& logsDir)
{
    try {
        // The log holds no directory yet, so the file's LogsDir default is empty.
        const ProxyConfig config(iniPath, "");
        const auto directory = kiv_proxy::chooseLogsDirectory(config.getLogsPath(), logsDir);
        if (!directory) {
            // Its log never opens: say why on standard error.
            const auto reason = LibMisc::FileSystem::unsafeDirectoryReason(logsDir);
            logger::logStartFailure("Logs directory '" + logsDir + "' refused: " + reason.value_or("unsafe"));
            exit(1);
        }
        return {*directory, config.getHexDumpEnable(), kiv_proxy::logLevelInUse(config.getLogLevel())};
    } catch (const ProxyConfigError& e) {
        fprintf(stderr, "%s\n", e.what());
        exit(1);
    }
}

// False, said in the log and on standard error, when the state directory can
// neither be made nor trusted: there is no other place its files may go.
bool stateDirectoryUsable(const std::string& stateDir)
{
    if (stateDir.empty())
        return true;
    mkdir(stateDir.c_str(), kDirectoryMode);
    const auto reason = LibMisc::FileSystem::unsafeDirectoryReason(stateDir);
    if (reason)
        logger::logStartFailure("State directory '" + stateDir + "' refused: " + *reason);
    return !reason;
}

} // namespace

// Returns only when the services cannot run, the reason said (see proxySvcStart).
void proxyRun(const std::string& configDir, const std::string& logsDir, const std::string& stateDir, bool daemon)
{
    mkdir(configDir.c_str(), kDirectoryMode);
    const std::string iniPath = configFile(configDir);

    const LogSettings settings = logSettings(iniPath, logsDir);
    std::string logDir = settings.directory;
    if (logDir.empty() || logDir.back() != '/')
        logDir += '/';
    logger::Log::setLogDirectoryPath(logDir);

    try {
        logger::Log::Init(settings.hexDump, settings.level);
    } catch (const std::exception& e) {
        fprintf(stderr, "Cannot open the log file in %s: %s\n", logDir.c_str(), e.what());
        exit(1);
    }

    auto& log = logger::Log::s_CoreLogger;
    if (daemon)
        log->info("Proxy daemon enable");
    log->info("================ KIV Proxy Linux service starter ================");
    log->info("Service started as usual application - Version {}", kProgramVersion);

    if (stateDirectoryUsable(stateDir))
        proxySvcStart({iniPath, stateDir});
}

namespace {

void exitOnFailure(int result)
{
    if (result < 0)
        exit(1);
}

// Double fork: the grandchild is the daemon, with no terminal and no descriptors.
void becomeDaemon()
{
    pid_t pid = fork();
    exitOnFailure(pid);
    if (pid > 0)
        exit(0);
    exitOnFailure(setsid());
    signal(SIGCHLD, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    pid = fork();
    exitOnFailure(pid);
    if (pid > 0)
        exit(0);
    if (chdir("/") != 0)
        exit(1);
    const long maxFd = sysconf(_SC_OPEN_MAX);
    for (long fd = maxFd; fd >= 0; --fd)
        close(static_cast<int>(fd));
    // Park 0, 1 and 2 on /dev/null: otherwise the lock or log file would get
    // those numbers and console output would land in the log file.
    for (int fd = 0; fd <= 2; ++fd)
        if (open("/dev/null", O_RDWR) != fd)
            exit(1);
}

void printHelp(const std::string& exeDir)
{
    printf("Usage: kiv_proxy [-d | WORD] [CONFIG_DIR LOGS_DIR [STATE_DIR]]\n"
           "       kiv_proxy --check-config [CONFIG_DIR]\n"
           "       kiv_proxy --version | --help\n"
           "       kiv_proxy status [--json | --prometheus]\n"
           "       kiv_proxy capture FILE [--seconds N] [--max-bytes N]\n"
           "Carries the payment terminal's serial line to the network and the POS application.\n"
           "The first argument -d runs it as a daemon; any other word (but status and capture) runs it in the foreground.\n"
           "  CONFIG_DIR  holds ProxyConfig.ini (default: %s)\n"
           "  LOGS_DIR    logs when the configured LogsDir is unusable (default: %s/logs)\n"
           "  STATE_DIR   issued cashier operations, log archives and, unless UploadDir is set, uploads\n"
           "              (created when missing; without it: beside ProxyConfig.ini and the program)\n"
           "Ports (TCP; all but 9053 are set in ProxyConfig.ini):\n"
           "  10500  cashier port (ServerPort)\n"
           "  12500  local tunnel listener (blServerPort)\n"
           "  12556  UDP and ICMP relay (UdpVpnPort)\n"
           "  10115  file transfer and log archives (FileTransferServerPort)\n"
           "  9053   name resolution\n"
           "--check-config reads CONFIG_DIR/ProxyConfig.ini as a start would, but changes no file and\n"
           "takes no lock; it prints the value a start would use for every key, then each problem.\n"
           "It exits 0 when a start would use the file as written or only add missing keys (notes),\n"
           "and 1 when the file is missing, cannot be read or parsed, or holds an unusable value\n"
           "(errors, each with the value used instead).\n"
           "status asks the running service: exit 0 with the terminal connected, 2 without it,\n"
           "3 when no service answers.\n"
           "capture copies what crosses the terminal's line to FILE (pcapng; - for standard output) until\n"
           "N seconds passed, FILE would pass N bytes, or Ctrl-C; FILE holds payment data (created 0600).\n"
           "It exits 0 after an orderly end, 3 when no service answers, 1 otherwise.\n",
           exeDir.c_str(), exeDir.c_str());
}

} // namespace

int main(int argc, char* argv[])
{
    // Line by line, so start-up messages survive a kill when stdout is a file or pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    umask(kUmask);
    // Many threads, little work each: without a limit every thread that
    // allocates gets an arena of its own, and each keeps the memory it held.
    mallopt(M_ARENA_MAX, kMallocArenas);
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("ver. %s\n", kProgramVersion);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "status") == 0)
        return kiv_proxy::runStatusCommand(std::vector<std::string>(argv + 2, argv + argc));
    if (argc > 1 && strcmp(argv[1], "capture") == 0)
        return kiv_proxy::runCaptureCommand(std::vector<std::string>(argv + 2, argv + argc));

    char exePath[255];
    const ssize_t length = readlink("/proc/self/exe", exePath, sizeof(exePath) - 1);
    if (length < 0)
        return -2;
    exePath[length] = '\0';
    const std::string exeDir = dirname(exePath);
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        printHelp(exeDir);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--check-config") == 0)
        return kiv_proxy::checkConfig(configFile(argc > 2 && argv[2][0] != '\0' ? argv[2] : exeDir), std::cout);

    std::string configDir = exeDir;
    std::string logsDir = exeDir + "/logs";
    std::string stateDir;
    const bool daemon = argc > 1 && strcmp(argv[1], "-d") == 0;
    if (argc > 3) {
        if (argv[2][0] != '\0')
            configDir = argv[2];
        if (argv[3][0] != '\0')
            logsDir = argv[3];
        if (argc > 4)
            stateDir = argv[4];
    }

    if (!daemon) {
        locKProxyFileInProcess();
        proxyRun(configDir, logsDir, stateDir, false);
        endProcess(1);
    }

    becomeDaemon();
    locKProxyFileInProcess();
    proxyRun(configDir, logsDir, stateDir, true);
    sleep(1);
    endProcess(1);
}
