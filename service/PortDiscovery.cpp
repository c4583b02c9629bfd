#include "service/PortDiscovery.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "LibMisc/ServiceCounters.h"
#include "config/ProxyConfig.h"
#include "logging/Logger.h"
#include "protocol/ProxyProtokol.h"
#include "serial/LineCapture.h"
#include "serial/NonBtpSerialPortTransport.h"
#include "service/Dispatcher.h"
#include "link/TerminalLink.h"
#include "service/ProxyState.h"
#include "service/SettingsInUse.h"
#include "service/Watchdog.h"

namespace {

using Transport = Proxy::NonBtpSerialPortTransport;

constexpr unsigned kBaudRate = 115200;
// A freshly opened line is read from once it has been quiet this long.
constexpr unsigned kSettleMs = 100;
constexpr size_t kProbeBufferSize = 64;
constexpr unsigned kProbeAnswerMs = 500;
constexpr int kCandidatesPerKind = 124;

using logger::log;

unsigned confirmationTimeoutMs(const ProxyConfig& config)
{
    return static_cast<unsigned>(kiv_proxy::confirmationTimeoutInUse(config.getConfirmationTimeout()));
}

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
    transport->setConfirmationTimeout(confirmationTimeoutMs(config));
    transport->clearBuffer();
    // The probe frame a capture shows next went to this candidate.
    kiv_proxy::line_capture::recordEventWith([&] { return "probing " + name; });
    // One frame without awaiting its confirmation: no reader runs yet.
    transport->writeFrame(message.data(), message.size());
    unsigned char answer[2];
    if (transport->read(answer, sizeof(answer), kProbeAnswerMs) == sizeof(answer))
        return transport;
    return nullptr;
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

// The configured device opened at the line speed; null while it cannot be
// opened, or with `refused` set when it refuses the speed.
std::shared_ptr<Transport> openConfiguredPort(const ProxyConfig& config, bool firstOfSearch, bool& refused)
{
    const std::string name = resolvedPortName(config.getSerialPort());
    if (firstOfSearch) {
        log()->info("[Proxy service] Port name: {}", name);
        log()->info("[Proxy service] Serial port init");
    }
    auto transport = std::make_shared<Transport>(name);
    if (!transport->open()) {
        if (firstOfSearch)
            log()->error("[Proxy service] Can't open serial port, name: {}", name);
        return nullptr;
    }
    if (!transport->setBaudRate(kBaudRate)) {
        log()->error("[Proxy service] Can't set baud rate serial port, name: {}", name);
        refused = true;
        return nullptr;
    }
    transport->setConfirmationTimeout(confirmationTimeoutMs(config));
    return transport;
}

std::shared_ptr<Transport> detectPort(const ProxyConfig& config, bool firstOfSearch)
{
    if (firstOfSearch)
        log()->info("[Proxy service] Auto detect start");
    auto transport = autoDetection(config);
    if (!transport)
        log()->info("[Proxy service] Can't detect serial port. Reopening...");
    return transport;
}

void setChunkSize(int configured)
{
    GlobalBufferSize::set(kiv_proxy::chunkSizeInUse(configured, GlobalBufferSize::get()));
}

// Publishes the open line and starts its reader; false when no reader could
// be started (the line is closed again: the next plug-in tries anew).
bool startLine(const std::shared_ptr<Transport>& transport, const ProxyConfig& config)
{
    log()->info("[Proxy service] Serial port '{}' is open", transport->getSerialPortName());
    kiv_proxy::line_capture::recordEventWith(
        [&] { return "opened " + transport->getSerialPortName() + ", confirmed frames"; });
    terminalLink().setTransport(transport);
    setServiceRunning(true);
    kiv_proxy::markSince(kiv_proxy::Since::LineOpen);
    setChunkSize(config.getBufferSize());
    transport->setProtocolType(LibMisc::SerialPortTransport::SP_CONFIRMED_FRAMES);
    transport->setQuietReadLimit(kiv_proxy::watchdog::dispatcherQuietReadMs());
    try {
        startDispatcher(transport, config);
        return true;
    } catch (const std::system_error& e) {
        log()->error("[Proxy service] Cannot start the serial port reader: {}", e.what());
        setServiceRunning(false);
        kiv_proxy::clearSince(kiv_proxy::Since::LineOpen);
        transport->close();
        return false;
    }
}

} // namespace

std::shared_ptr<Transport> autoDetection(const ProxyConfig& config)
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

void closeTerminalLine()
{
    setServiceRunning(false);
    kiv_proxy::clearSince(kiv_proxy::Since::LineOpen);
    if (const auto transport = terminalLink().transport()) {
        if (transport->isOpen())
            kiv_proxy::line_capture::recordEvent("closed");
        // Nameless first: a writer whose write fails reopens by the name.
        transport->setSerialPortName("");
        transport->close();
    }
}

LineAttempt openTerminalLine(const ProxyConfig& config, bool firstOfSearch)
{
    if (firstOfSearch)
        log()->info("[Proxy service] Service start");
    // The old line is closed: its reader ends before the new line opens, or
    // two would read.
    joinDispatcher();
    std::shared_ptr<Transport> transport;
    try {
        bool refused = false;
        transport = config.getAutoDetectEnable() ? detectPort(config, firstOfSearch)
                                                 : openConfiguredPort(config, firstOfSearch, refused);
        if (refused)
            return LineAttempt::GiveUp;
        if (!transport)
            return LineAttempt::Retry;
        // A device gone again right after opening fails here. The terminal
        // may be halfway through a message to a process that ended: the rest
        // is no message to us, and read as one it would swallow the
        // confirmation of our first write.
        transport->clearBuffer();
        transport->skipData(kSettleMs);
    } catch (const std::exception& e) {
        // As for a missing device: the supervisor goes on trying.
        log()->error("[Proxy service] Can't open serial port: {}", e.what());
        return LineAttempt::Retry;
    }
    return startLine(transport, config) ? LineAttempt::Opened : LineAttempt::GiveUp;
}
