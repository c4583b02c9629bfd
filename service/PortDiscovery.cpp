#include "service/PortDiscovery.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LibMisc/ServiceCounters.h"
#include "config/ProxyConfig.h"
#include "logging/Logger.h"
#include "protocol/ProxyProtokol.h"
#include "serial/NonBtpSerialPortTransport.h"
#include "service/Dispatcher.h"
#include "link/TerminalLink.h"
#include "service/ProxyState.h"
#include "service/SettingsInUse.h"
#include "service/Watchdog.h"

namespace {

using Transport = Proxy::NonBtpSerialPortTransport;

constexpr unsigned kBaudRate = 115200;
constexpr auto kRetryPause = std::chrono::seconds(1);
// A freshly opened line is read from once it has been quiet this long.
constexpr unsigned kSettleMs = 100;
constexpr size_t kProbeBufferSize = 64;
constexpr unsigned kProbeAnswerMs = 500;
constexpr int kCandidatesPerKind = 124;

auto& log() { return logger::Log::s_CoreLogger; }

// Devices that can be opened, in probing order.
std::vector<std::string> openableCandidates()
{
    std::vector<std::string> names;
    for (const char* kind : {"/dev/ttyACM", "/dev/ttyS", "/dev/ttyUSB"}) {
        for (int number = 0; number < kCandidatesPerKind; ++number) {
            const std::string name = kind + std::to_string(number);
            const int fd = ::open(name.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
            if (fd >= 0) {
                ::close(fd);
                names.push_back(name);
            }
        }
    }
    return names;
}

std::vector<unsigned char> probeMessage()
{
    Proxy::DataProtokol probe(0, Proxy::PMT_EVENT_ACCESS);
    std::vector<unsigned char> packed(kProbeBufferSize, 0);
    packed.resize(probe.pack(packed.data(), static_cast<unsigned>(packed.size())));
    return packed;
}

// The transport on `name` when the device answers the probe.
std::shared_ptr<Transport> probe(const std::string& name, const ProxyConfig& config, const std::vector<unsigned char>& message)
{
    auto transport = std::make_shared<Transport>(name);
    if (!transport->open() || !transport->setBaudRate(kBaudRate))
        return nullptr;
    transport->setConfirmationTimeout(
        static_cast<unsigned>(kiv_proxy::confirmationTimeoutInUse(config.getConfirmationTimeout())));
    transport->clearBuffer();
    // One frame without awaiting its confirmation: no reader runs yet.
    transport->writeFrame(message.data(), message.size());
    unsigned char answer[2];
    if (transport->read(answer, sizeof(answer), kProbeAnswerMs) == sizeof(answer))
        return transport;
    return nullptr;
}

// The supervisor waits for the terminal here: it is alive, so the watchdog is fed.
void retryPause()
{
    std::this_thread::sleep_for(kRetryPause);
    kiv_proxy::watchdog::supervisorAwake();
}

std::string resolvedPortName(const std::string& configured)
{
    const std::string name = "/dev/" + configured;
    char resolved[PATH_MAX];
    if (realpath(name.c_str(), resolved) != nullptr)
        return resolved;
    log()->info("[Proxy service] Port name '{}' is not symlink or there is not symlink with this name", name);
    return name;
}

// Opens the configured device; false when it refused the line speed.
bool openConfiguredPort(const ProxyConfig& config)
{
    const std::string name = resolvedPortName(config.getSerialPort());
    log()->info("[Proxy service] Port name: {}", name);
    auto transport = terminalLink().transport();
    if (transport) {
        log()->info("[Proxy service] Serial port set name");
        transport->setSerialPortName(name);
    } else {
        log()->info("[Proxy service] Serial port init");
        transport = std::make_shared<Transport>(name);
        terminalLink().setTransport(transport);
    }
    if (!transport->open()) {
        log()->error("[Proxy service] Can't open serial port, name: {}", name);
        do
            retryPause();
        while (!transport->open());
    }
    if (!transport->setBaudRate(kBaudRate)) {
        log()->error("[Proxy service] Can't set baud rate serial port, name: {}", name);
        terminalLink().setTransport(nullptr);
        return false;
    }
    transport->setConfirmationTimeout(
        static_cast<unsigned>(kiv_proxy::confirmationTimeoutInUse(config.getConfirmationTimeout())));
    return true;
}

void detectPort(const ProxyConfig& config)
{
    log()->info("[Proxy service] Auto detect start");
    std::shared_ptr<LibMisc::ISerialPortTrasport> transport;
    while (!(transport = autoDetection(config))) {
        log()->info("[Proxy service] Can't detect serial port. Reopening...");
        retryPause();
    }
    terminalLink().setTransport(transport);
}

void setChunkSize(int configured)
{
    GlobalBufferSize::set(kiv_proxy::chunkSizeInUse(configured, GlobalBufferSize::get()));
}

} // namespace

std::shared_ptr<LibMisc::ISerialPortTrasport> autoDetection(const ProxyConfig& config)
{
    const auto message = probeMessage();
    for (const auto& name : openableCandidates()) {
        try {
            if (auto transport = probe(name, config, message))
                return transport;
        } catch (const std::exception&) {
            // An unusable candidate is skipped.
        }
    }
    return nullptr;
}

void proxySvcProcess(const ProxyConfig& config)
{
    log()->info("[Proxy service] Service start");
    // The line is closed: the old reader ends before the line opens again,
    // or two would read it.
    joinDispatcher();
    auto lock = terminalLink().lock();
    for (;;) {
        try {
            if (config.getAutoDetectEnable())
                detectPort(config);
            else if (!openConfiguredPort(config))
                return;
            // A device gone again right after opening fails here. The terminal
            // may be halfway through a message to a process that ended: the
            // rest is no message to us, and read as one it would swallow the
            // confirmation of our first write.
            auto& opened = static_cast<Transport&>(*terminalLink().transport());
            opened.clearBuffer();
            opened.skipData(kSettleMs);
            break;
        } catch (const std::exception& e) {
            // As for a missing device: the supervisor goes on trying.
            log()->error("[Proxy service] Can't open serial port: {}", e.what());
            retryPause();
        }
    }

    const auto port = terminalLink().transport();
    auto& transport = static_cast<Transport&>(*port);
    log()->info("[Proxy service] Serial port '{}' is open", transport.getSerialPortName());
    setServiceRunning(true);
    kiv_proxy::markSince(kiv_proxy::Since::LineOpen);
    setChunkSize(config.getBufferSize());
    transport.setProtocolType(LibMisc::SerialPortTransport::SP_CONFIRMED_FRAMES);
    transport.setQuietReadLimit(kiv_proxy::watchdog::dispatcherQuietReadMs());
    try {
        startDispatcher(port, config);
    } catch (const std::system_error& e) {
        // Without a reader the line is useless: the next plug-in tries again.
        log()->error("[Proxy service] Cannot start the serial port reader: {}", e.what());
        setServiceRunning(false);
        kiv_proxy::clearSince(kiv_proxy::Since::LineOpen);
        transport.close();
    }
}
