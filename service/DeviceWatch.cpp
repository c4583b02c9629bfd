#include "service/DeviceWatch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

#include "LibMisc/ServiceCounters.h"
#include "LibMisc/SocketIo.h"
#include "config/ProxyConfig.h"
#include "logging/Logger.h"
#include "logging/StartupLog.h"
#include "serial/ISerialPortTrasport.h"
#include "serial/LineCapture.h"
#include "service/Dispatcher.h"
#include "service/PortDiscovery.h"
#include "link/TerminalLink.h"
#include "service/ProxyState.h"
#include "service/StopSignals.h"
#include "service/SystemdNotify.h"
#include "service/Watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kEventBufferSize = 278528;
constexpr uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// A device just created is given this long before it is opened.
constexpr auto kReopenDelay = std::chrono::milliseconds(200);
constexpr auto kRetryPause = std::chrono::seconds(1);

using logger::log;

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

// The supervisor's own state: whether it looks for the terminal, and when
// it tries next.
class Search {
public:
    explicit Search(const ProxyConfig& config) : _config(config) {}

    // Looks from `when` on, unless it looks already.
    void begin(Clock::duration delay = Clock::duration::zero())
    {
        const auto when = Clock::now() + delay;
        if (!_next) {
            _first = true;
            _next = when;
        } else if (when < *_next) {
            _next = when;
        }
    }
    void end() { _next.reset(); }

    // One attempt when it is due.
    void attemptIfDue()
    {
        if (serviceRunning())
            _next.reset(); // the line is open: nothing to look for
        if (!_next || Clock::now() < *_next)
            return;
        const LineAttempt result = openTerminalLine(_config, _first);
        _first = false;
        if (result == LineAttempt::Retry)
            _next = Clock::now() + kRetryPause;
        else
            _next.reset();
    }

    // Milliseconds until the next attempt, -1 when none is due.
    int waitMs() const
    {
        if (!_next)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*_next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }

private:
    const ProxyConfig& _config;
    std::optional<Clock::time_point> _next;
    bool _first = true;
};

void onDeviceAdded(Search& search, const std::string& device, const std::string& current)
{
    log()->info("[PORT MONITORING] [ACM CONNECTED] port: {}", device);
    if (serviceRunning() || !(current.empty() || current == device))
        return;
    search.begin(kReopenDelay);
}

void onDeviceRemoved(Search& search, const std::string& device, const std::string& current)
{
    log()->info("[PORT MONITORING] [ACM DISCONNECTED] port: {}", device);
    if (!serviceRunning() || !(current.empty() || current == device))
        return;
    log()->info("[Proxy service] Service stop");
    kiv_proxy::count(kiv_proxy::Counted::TerminalUnplugged);
    kiv_proxy::line_capture::recordEventWith([&] { return "unplugged /dev/" + device; });
    closeTerminalLine();
    search.end();
    log()->info("[Proxy service] Close port");
}

void handleEvents(Search& search, const char* events, size_t length)
{
    for (size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
        offset += sizeof(inotify_event) + event->len;
        if (event->len == 0 || !isTerminalDevice(event->name))
            continue;
        const std::string device = event->name;
        const std::string current = currentPortName();
        if (event->mask & (IN_CREATE | IN_MOVED_TO))
            onDeviceAdded(search, device, current);
        else if (event->mask & (IN_DELETE | IN_MOVED_FROM))
            onDeviceRemoved(search, device, current);
    }
}

// A reader that ended while the line was to stay open is replaced: the line
// is closed and opened anew.
void replaceEndedReader(Search& search)
{
    if (!takeDispatcherEnded() || !serviceRunning() || dispatcherRunning())
        return;
    log()->error("[Proxy service] Serial port reader ended on its own, reopening the port");
    closeTerminalLine();
    search.begin();
}

int shorterWait(int a, int b)
{
    if (a < 0)
        return b;
    return b < 0 ? a : std::min(a, b);
}

} // namespace

int watchTerminalDevices(const ProxyConfig& config)
{
    // Without the watch an unplugged terminal would never be reopened: the
    // service ends, and whoever started it starts it again.
    const kiv_proxy::UniqueDescriptor watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch.get() < 0) {
        logger::logStartFailure(std::string("[PORT MONITORING] Can't watch /dev: inotify_init1: ") + strerror(errno));
        return 0;
    }
    if (inotify_add_watch(watch.get(), "/dev", kWatchedEvents) < 0) {
        logger::logStartFailure(std::string("[PORT MONITORING] Can't watch /dev: inotify_add_watch: ") + strerror(errno));
        return 0;
    }
    // The listeners accept and no plug event is missed from here on: the
    // service is ready, with a terminal or without.
    kiv_proxy::systemd::notifyReady();
    kiv_proxy::systemd::reportLineState();
    kiv_proxy::watchdog::supervisorAwake();
    Search search(config);
    const auto transport = terminalLink().transport();
    if (!transport || transport->getSerialPortName().empty())
        search.begin();
    // Not zeroed: the kernel fills no more than a few events of it, so the
    // rest never becomes resident.
    const std::unique_ptr<char[]> events(new char[kEventBufferSize]);
    for (;;) {
        search.attemptIfDue();
        kiv_proxy::systemd::reportLineState();
        pollfd ready[] = {{watch.get(), POLLIN, 0},
                          {kiv_proxy::stopSignals::descriptor(), POLLIN, 0},
                          {dispatcherEndedFd(), POLLIN, 0}};
        const int timeout = shorterWait(search.waitMs(), kiv_proxy::watchdog::supervisorWaitMs());
        if (poll(ready, std::size(ready), timeout) > 0) {
            if (ready[1].revents != 0) {
                if (const int signal = kiv_proxy::stopSignals::take())
                    return signal;
            }
            if (ready[0].revents != 0) {
                const ssize_t length = read(watch.get(), events.get(), kEventBufferSize);
                if (length > 0)
                    handleEvents(search, events.get(), static_cast<size_t>(length));
            }
            if (ready[2].revents != 0)
                replaceEndedReader(search);
        }
        kiv_proxy::watchdog::supervisorAwake();
    }
}
