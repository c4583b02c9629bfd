#include "service/DeviceWatch.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "LibMisc/ServiceCounters.h"
#include "config/ProxyConfig.h"
#include "logging/Logger.h"
#include "logging/StartupLog.h"
#include "serial/SerialPortTransport.h"
#include "service/PortDiscovery.h"
#include "link/TerminalLink.h"
#include "service/ProxyState.h"
#include "service/SystemdNotify.h"
#include "service/Watchdog.h"

namespace {

constexpr size_t kEventBufferSize = 278528;
constexpr uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr auto kReopenDelay = std::chrono::milliseconds(200);

auto& log() { return logger::Log::s_CoreLogger; }

bool isTerminalDevice(const std::string& name)
{
    return name.rfind("ttyACM", 0) == 0 || name.rfind("ttyUSB", 0) == 0;
}

// The name of the open port as the events name devices: a full path or a
// link name is read as a link, and an unreadable one becomes empty.
std::string currentPortName()
{
    std::string name;
    if (const auto transport = terminalLink().transport())
        name = transport->getSerialPortName();
    log()->info("[PORT MONITORING] Current portName: {}", name);
    if (isTerminalDevice(name))
        return name;
    char target[PATH_MAX];
    const ssize_t length = readlink(name.c_str(), target, sizeof(target) - 1);
    if (length < 0) {
        perror("readlink");
        name.clear();
    } else {
        name.assign(target, static_cast<size_t>(length));
    }
    log()->info("[PORT MONITORING] link: {}", name);
    return name;
}

void onDeviceAdded(const ProxyConfig& config, const std::string& device, const std::string& current)
{
    log()->info("[PORT MONITORING] [ACM CONNECTED] port: {}", device);
    if (serviceRunning() || !(current.empty() || current == device))
        return;
    std::this_thread::sleep_for(kReopenDelay);
    proxySvcProcess(config);
}

void onDeviceRemoved(const std::string& device, const std::string& current)
{
    log()->info("[PORT MONITORING] [ACM DISCONNECTED] port: {}", device);
    if (!serviceRunning() || !(current.empty() || current == device))
        return;
    log()->info("[Proxy service] Service stop");
    setServiceRunning(false);
    kiv_proxy::count(kiv_proxy::Counted::TerminalUnplugged);
    kiv_proxy::clearSince(kiv_proxy::Since::LineOpen);
    {
        auto lock = terminalLink().lock();
        if (const auto transport = terminalLink().transport()) {
            transport->close();
            transport->setSerialPortName("");
        }
    }
    log()->info("[Proxy service] Close port");
}

bool portOpened()
{
    const auto transport = terminalLink().transport();
    return transport && !transport->getSerialPortName().empty();
}

void handleEvents(const ProxyConfig& config, const char* events, size_t length)
{
    for (size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
        offset += sizeof(inotify_event) + event->len;
        if (event->len == 0 || !isTerminalDevice(event->name))
            continue;
        const std::string device = event->name;
        const std::string current = currentPortName();
        if (event->mask & (IN_CREATE | IN_MOVED_TO))
            onDeviceAdded(config, device, current);
        else if (event->mask & (IN_DELETE | IN_MOVED_FROM))
            onDeviceRemoved(device, current);
    }
}

} // namespace

void watchTerminalDevices(const ProxyConfig& config)
{
    // Without the watch an unplugged terminal would never be reopened: the
    // service ends, and whoever started it starts it again.
    const int watch = inotify_init1(IN_NONBLOCK);
    if (watch < 0) {
        logger::logStartFailure(std::string("[PORT MONITORING] Can't watch /dev: inotify_init1: ") + strerror(errno));
        return;
    }
    if (inotify_add_watch(watch, "/dev", kWatchedEvents) < 0) {
        const int error = errno;
        close(watch);
        logger::logStartFailure(std::string("[PORT MONITORING] Can't watch /dev: inotify_add_watch: ") + strerror(error));
        return;
    }
    // The listeners accept and no plug event is missed from here on: the
    // service is ready, with a terminal or without.
    kiv_proxy::systemd::notifyReady();
    kiv_proxy::systemd::reportLineState();
    kiv_proxy::watchdog::supervisorAwake();
    if (!portOpened())
        proxySvcProcess(config);
    // Not zeroed: the kernel fills no more than a few events of it, so the
    // rest never becomes resident.
    const std::unique_ptr<char[]> events(new char[kEventBufferSize]);
    for (;;) {
        kiv_proxy::systemd::reportLineState();
        pollfd ready = {watch, POLLIN, 0};
        if (poll(&ready, 1, kiv_proxy::watchdog::supervisorWaitMs()) > 0) {
            const ssize_t length = read(watch, events.get(), kEventBufferSize);
            if (length > 0)
                handleEvents(config, events.get(), static_cast<size_t>(length));
        }
        kiv_proxy::watchdog::supervisorAwake();
    }
}
