/*
 * Starts the proxy's services in a fixed order from one configuration. The configuration is loaded
 * first, and the process ends if it cannot be. Then SIGPIPE and SIGHUP are ignored and the cashier
 * server is opened and started, followed by the file transfer server, the local tunnel listener,
 * the UDP relay and the DNS resolver. Only a failure of the cashier server makes proxySvcStart
 * return early; the later services log their own failures and the start goes on. When the terminal
 * link names no serial port yet, proxySvcProcess runs with the configuration before
 * watchTerminalDevices is called.
 */
#include "service/ProxySvc.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include "LibMisc/AcceptLoop.h"
#include "config/ProxyConfig.h"
#include "filetransfer/FileTransfer.h"
#include "logging/Logger.h"
#include "relay/DnsResolver.h"
#include "relay/UdpVpn.h"
#include "serial/SerialPortTransport.h"
#include "service/CashierChannel.h"
#include "service/DeviceWatch.h"
#include "service/PortDiscovery.h"
#include "link/TerminalLink.h"
#include "service/ProxyState.h"
#include "tunnel/BlThread.h"

namespace {

// The start message spells 9053 out as literal text, so changing this port means changing that
// line too.
constexpr int kDnsResolverPort = 9053;
// readlink may fill this many bytes; the buffer holds one more, so the terminator fits even for a
// path of full length.
constexpr size_t kProgramPathMax = 1023;

auto& log() { return logger::Log::s_CoreLogger; }

// Codes of the cashier server's start failures, as the log has always named them.
constexpr int kNoSocket = 2;
constexpr int kNotBound = 3;
constexpr int kNotListening = 4;
constexpr int kNoThread = 5;

// Starts the cashier server; false (after the error line) when it cannot run.
bool startCashierServer(kiv_proxy::AcceptLoop& server, uint16_t port)
{
    using Open = kiv_proxy::AcceptLoop::OpenResult;
    // Each failure of open maps to one of the logged codes; BadAddress is reported as a bind
    // failure (3).
    switch (server.open("0.0.0.0", port)) {
    case Open::Ok:
        break;
    case Open::NoSocket:
        log()->error("[Proxy service] Can't create proxy service socket with port {}. Error {} ", port, kNoSocket);
        return false;
    case Open::BadAddress:
    case Open::NotBound:
        log()->error("[Proxy service] Can't bind proxy service socket with port {}. Error {} ", port, kNotBound);
        return false;
    case Open::NotListening:
        log()->error("[Proxy service] Can't create lan proxy service with port {}. Error {} ", port, kNotListening);
        return false;
    }
    // A std::system_error from start() is logged with code 5 and stops the start like an open
    // failure.
    try {
        server.start();
    } catch (const std::system_error&) {
        log()->error("[Proxy service] Can't create lan proxy service with port {}. Error {} ", port, kNoThread);
        return false;
    }
    return true;
}

void startFileTransfer(kiv_proxy::FileTransfer& fileTransfer, const ProxyConfig& config)
{
    char programPath[kProgramPathMax + 1];
    // readlink does not terminate the path, hence the '\0' written at length; a longer path is cut
    // to 1023 bytes.
    const ssize_t length = readlink("/proc/self/exe", programPath, kProgramPathMax);
    // Without the program's path the file transfer is not started at all, but the rest of the
    // service still starts.
    if (length < 0) {
        log()->error("[Proxy service] Can't start FileTransfer Protocol");
        return;
    }
    programPath[length] = '\0';
    fileTransfer.setLogsDirPath(logger::Log::getLogDirectoryPath());
    fileTransfer.run(programPath, "0.0.0.0", config.getFileTransferServerPort());
}

void startLocalListener(const ProxyConfig& config)
{
    // g_BlThread is global, so the listener outlives this function; an exception from run() is
    // logged and the start continues.
    g_BlThread = std::make_unique<kiv_proxy::BlThread>(terminalLink());
    try {
        g_BlThread->run("0.0.0.0", config.blServerPort, config.blServerPort2Connect);
    } catch (const std::exception& e) {
        log()->error("[Proxy service] Local tunnel listener: {}", e.what());
    }
}

void startDnsResolver()
{
    // Static, so the resolver lives on after this call; reset() destroys any earlier resolver
    // before the new one is made.
    static std::unique_ptr<DNSResolver> resolver;
    try {
        resolver.reset();
        resolver = std::make_unique<DNSResolver>(kDnsResolverPort);
        log()->info("[Proxy service] DNSResolver started on port 9053");
    } catch (const std::exception& e) {
        log()->warn("[Proxy service] DNSResolver: {}", e.what());
    } catch (...) {
        log()->warn("[Proxy service] Cannot start DNSResolver: with unknow error");
    }
}

bool portOpened()
{
    // A link without a transport, or one whose serial port name is empty, counts as not opened.
    const auto transport = terminalLink().transport();
    return transport && !transport->getSerialPortName().empty();
}

// The configuration, or the end of the program when the file can neither be
// created nor read (nothing else runs yet).
ProxyConfig loadConfiguration(const std::string& iniPath)
{
    // exit(1) ends the process here, so the caller never receives a configuration that failed to
    // load.
    try {
        return ProxyConfig(iniPath);
    } catch (const ProxyConfigError& e) {
        log()->critical("[Proxy config] {}", e.what());
        fprintf(stderr, "%s\n", e.what());
        exit(1);
    }
}

} // namespace

void proxySvcStart(const std::string& iniPath)
{
    const ProxyConfig config = loadConfiguration(iniPath);
    // A client gone mid-write must not end the service, nor a hang-up of the
    // terminal it was started from.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    // cashierServer, fileTransfer and relay live in this frame and are destroyed when
    // proxySvcStart returns.
    kiv_proxy::AcceptLoop cashierServer("[Proxy service]", kiv_proxy::AcceptLoop::Clients::Blocking,
                                        eventSocketOnAccept);
    // If the cashier server cannot run, nothing after it is started.
    if (!startCashierServer(cashierServer, config.getServerPort()))
        return;
    kiv_proxy::FileTransfer fileTransfer;
    startFileTransfer(fileTransfer, config);
    startLocalListener(config);
    kiv_proxy::UdpVpn relay;
    relay.run(config.UdpVpnIp, config.UdpVpnPort, config.UdpVpnTimeout);
    startDnsResolver();
    // proxySvcProcess is called only when no serial port is open yet.
    if (!portOpened())
        proxySvcProcess(config);
    watchTerminalDevices(config);
}
