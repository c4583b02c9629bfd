#include "service/SystemdNotify.h"

#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <systemd/sd-daemon.h>

#include "logging/Logger.h"
#include "service/LineState.h"

namespace kiv_proxy::systemd {

namespace {

// libsystemd's calls, loaded when systemd started the service: linked in,
// libsystemd and the six libraries it needs would be resident in every
// process (760 KB), the many started without systemd included.
struct Library {
    decltype(&::sd_notify) notify = nullptr;
    decltype(&::sd_watchdog_enabled) watchdogEnabled = nullptr;
};

const Library& library()
{
    static const Library loaded = [] {
        Library calls;
        if (!notifying())
            return calls;
        void* handle = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            calls.notify = reinterpret_cast<decltype(&::sd_notify)>(dlsym(handle, "sd_notify"));
            calls.watchdogEnabled =
                reinterpret_cast<decltype(&::sd_watchdog_enabled)>(dlsym(handle, "sd_watchdog_enabled"));
        }
        if (!calls.notify || !calls.watchdogEnabled) {
            // systemd will count the start as failed when no READY comes.
            logger::Log::s_CoreLogger->error("[Proxy service] Cannot load libsystemd: {}; systemd is not told",
                                             dlerror());
            return Library{};
        }
        return calls;
    }();
    return loaded;
}

void notify(const char* state)
{
    if (const auto call = library().notify)
        call(0, state);
}

} // namespace

bool notifying()
{
    static const bool set = std::getenv("NOTIFY_SOCKET") != nullptr;
    return set;
}

std::chrono::microseconds watchdogInterval()
{
    uint64_t microseconds = 0;
    const auto call = library().watchdogEnabled;
    if (!call || call(0, &microseconds) <= 0)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(microseconds);
}

void notifyReady() { notify("READY=1"); }

void notifyWatchdog() { notify("WATCHDOG=1"); }

void notifyStopping() { notify("STOPPING=1"); }

void reportLineState()
{
    if (!notifying())
        return;
    static std::mutex reportLock;
    static std::string reported;
    // The state is read under the lock: the supervisor and the dispatcher
    // both report, and the later state must be the one that stays.
    std::lock_guard<std::mutex> lock(reportLock);
    std::string status = "STATUS=" + describeLine(currentLineState());
    if (status == reported)
        return;
    notify(status.c_str());
    reported = std::move(status);
}

} // namespace kiv_proxy::systemd
