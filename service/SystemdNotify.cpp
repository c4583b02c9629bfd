#include "service/SystemdNotify.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <systemd/sd-daemon.h>

#include "service/LineState.h"

namespace kiv_proxy::systemd {

bool notifying()
{
    static const bool set = std::getenv("NOTIFY_SOCKET") != nullptr;
    return set;
}

void notifyReady()
{
    if (notifying())
        sd_notify(0, "READY=1");
}

void notifyWatchdog()
{
    if (notifying())
        sd_notify(0, "WATCHDOG=1");
}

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
    sd_notify(0, status.c_str());
    reported = std::move(status);
}

} // namespace kiv_proxy::systemd
