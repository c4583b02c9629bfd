#include "daemon/ProxySvc.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "LibMisc/AcceptLoop.h"
#include "config/ProxyConfig.h"
#include "filetransfer/FileTransfer.h"
#include "logging/Logger.h"
#include "logging/StartupLog.h"
#include "relay/DnsResolver.h"
#include "relay/UdpVpn.h"
#include "service/CashierChannel.h"
#include "service/DeviceWatch.h"
#include "service/OrderlyStop.h"
#include "service/SettingsInUse.h"
#include "daemon/SocketActivation.h"
#include "service/StopSignals.h"
#include "link/TerminalLink.h"
#include "control/ControlSocket.h"
#include "service/ProxyState.h"
#include "control/StatusServer.h"
#include "tunnel/BlThread.h"

namespace {

constexpr int kDnsResolverPort = 9053;
// The cashier operations the last processes issued.
const char* const kIssuedOperationsFile = "CashierOperations";
constexpr size_t kProgramPathMax = 1023;

using logger::log;

// Codes of the cashier server's start failures, as the log has always named them.
constexpr int kNoSocket = 2;
constexpr int kNotBound = 3;
constexpr int kNotListening = 4;
constexpr int kNoThread = 5;

// Starts the cashier server on `fromSystemd` (owned from the call on), or
// on address:port when it is -1; false when it cannot run, after the error
// line, which also goes to standard error: the service ends.
bool startCashierServer(kiv_proxy::AcceptLoop& server, int fromSystemd, const std::string& address, uint16_t port)
{
    using Open = kiv_proxy::AcceptLoop::OpenResult;
    const auto fail = [port](const char* what, int code) {
        logger::logStartFailure(fmt::format("[Proxy service] Can't {} with port {}. Error {} ", what, port, code));
        return false;
    };
    switch (fromSystemd >= 0 ? server.adopt(fromSystemd) : server.open(address, port)) {
    case Open::Ok:
        break;
    case Open::NoSocket:
        return fail("create proxy service socket", kNoSocket);
    case Open::BadAddress:
    case Open::NotBound:
        return fail("bind proxy service socket", kNotBound);
    case Open::NotListening:
        return fail("create lan proxy service", kNotListening);
    }
    try {
        startCashierChannel(server);
    } catch (const std::system_error&) {
        return fail("create lan proxy service", kNoThread);
    }
    return true;
}

// An empty `stateDir` leaves uploads and the log archive beside the program.
void startFileTransfer(kiv_proxy::FileTransfer& fileTransfer, const ProxyConfig& config, const std::string& stateDir)
{
    char programPath[kProgramPathMax + 1];
    const ssize_t length = readlink("/proc/self/exe", programPath, kProgramPathMax);
    if (length < 0) {
        log()->error("[Proxy service] Can't start FileTransfer Protocol");
        return;
    }
    programPath[length] = '\0';
    fileTransfer.setLogsDirPath(logger::Log::getLogDirectoryPath());
    fileTransfer.setUploadDirectory(config.UploadDir.empty() ? stateDir : config.UploadDir);
    fileTransfer.setArchiveDirectory(stateDir);
    fileTransfer.run(programPath, config.FileTransferServerIp, config.getFileTransferServerPort());
}

void startLocalListener(const ProxyConfig& config)
{
    g_BlThread = std::make_unique<kiv_proxy::BlThread>(terminalLink());
    try {
        g_BlThread->run(config.blServerIp, config.blServerPort, config.blServerPort2Connect);
    } catch (const std::exception& e) {
        log()->error("[Proxy service] Local tunnel listener: {}", e.what());
    }
}

void startDnsResolver(const std::string& address)
{
    static std::unique_ptr<DNSResolver> resolver;
    try {
        resolver.reset();
        resolver = std::make_unique<DNSResolver>(address, kDnsResolverPort);
        log()->info("[Proxy service] DNSResolver started on port 9053");
    } catch (const std::exception& e) {
        log()->warn("[Proxy service] DNSResolver: {}", e.what());
    } catch (...) {
        log()->warn("[Proxy service] Cannot start DNSResolver: with unknow error");
    }
}

// Who the service is, for the status and the metrics.
kiv_proxy::ServiceIdentity identityOf(const ProxyConfig& config, const ServicePaths& paths)
{
    const std::string& iniPath = paths.iniPath;
    return {iniPath.substr(0, iniPath.find_last_of('/')), logger::Log::getLogDirectoryPath(), paths.stateDir,
            config.getAutoDetectEnable() ? std::string() : "/dev/" + config.getSerialPort(),
            std::chrono::steady_clock::now()};
}

// The supervisor gets a thread of its own, named for `top -H`: naming the
// main thread would rename the process for ps, pgrep and systemctl status.
// True once it stopped the service in order.
bool runSupervisor(const ProxyConfig& config)
{
    bool stopped = false;
    std::thread supervisor;
    try {
        supervisor = std::thread([&config, &stopped] {
            pthread_setname_np(pthread_self(), "kiv-supervisor");
            if (const int signal = watchTerminalDevices(config)) {
                stopInOrder(signal, std::chrono::seconds(kiv_proxy::stopTimeoutInUse(config.StopTimeout)));
                stopped = true;
            }
        });
    } catch (const std::system_error& e) {
        logger::logStartFailure(std::string("[Proxy service] Cannot start the supervisor: ") + e.what());
        return false;
    }
    supervisor.join();
    return stopped;
}

// The configuration, or the end of the program when the file can neither be
// created nor read (nothing else runs yet).
ProxyConfig loadConfiguration(const std::string& iniPath)
{
    try {
        return ProxyConfig(iniPath);
    } catch (const ProxyConfigError& e) {
        log()->critical("[Proxy config] {}", e.what());
        fprintf(stderr, "%s\n", e.what());
        exit(1);
    }
}

} // namespace

void endProcess(int status)
{
    if (logger::Log::s_CoreLogger)
        logger::Log::s_CoreLogger->flush();
    fflush(nullptr);
    _exit(status);
}

void proxySvcStart(const ServicePaths& paths)
{
    const std::string& iniPath = paths.iniPath;
    // Before any thread starts, so that every thread inherits the mask.
    if (!kiv_proxy::stopSignals::catchStopSignals())
        log()->error("[Proxy service] Cannot catch stop signals, a stop ends the process at once: {}", strerror(errno));
    const ProxyConfig config = loadConfiguration(iniPath);
    kiv_proxy::logReplacedSettings(config);
    const int cashierSocket = kiv_proxy::systemd::takeCashierSocket(config.ServerIp, config.getServerPort());
    // A client gone mid-write must not end the service, nor a hang-up of the
    // terminal it was started from.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    const kiv_proxy::ServiceIdentity identity = identityOf(config, paths);
    std::optional<kiv_proxy::StatusServer> status;
    status.emplace(kiv_proxy::kControlSocketPath, config.MetricsFile,
                   [identity] { return kiv_proxy::takeStatusSnapshot(identity); });
    status->start();
    setCashierRequestTimeout(config.CashierRequestTimeout);
    setCashierChunkTimeout(config.CashierChunkTimeout);
    // Without a state directory: beside the configuration.
    const std::string issuedIn =
        paths.stateDir.empty() ? iniPath.substr(0, iniPath.find_last_of('/') + 1) : paths.stateDir + "/";
    gCashierClient.keepIssuedIn(issuedIn + kIssuedOperationsFile);
    kiv_proxy::AcceptLoop cashierServer("[Proxy service]", kiv_proxy::AcceptLoop::Clients::NonBlocking,
                                        eventSocketOnAccept);
    if (!startCashierServer(cashierServer, cashierSocket, config.ServerIp, config.getServerPort()))
        return;
    kiv_proxy::FileTransfer fileTransfer;
    startFileTransfer(fileTransfer, config, paths.stateDir);
    startLocalListener(config);
    kiv_proxy::UdpVpn relay;
    relay.run(config.UdpVpnIp, config.UdpVpnPort, config.UdpVpnTimeout);
    startDnsResolver(config.DnsServerIp);
    if (!runSupervisor(config))
        return;
    // Its last metrics say the line is closed; the control socket goes.
    status.reset();
    endProcess(0);
}
