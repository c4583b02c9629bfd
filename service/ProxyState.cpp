/*
 * Holds the process-wide shared state: the terminal link and host connections as lazily built
 * singletons, the service-running flag, cashier and operation globals, and the buffer size. Each
 * accessor that has one takes its own mutex.
 */
#include "service/ProxyState.h"

#include "link/TerminalLink.h"
#include "service/HostConnections.h"
#include "tunnel/BlThread.h"
#include "tunnel/ConnectionIDHolder.h"

kiv_proxy::TerminalLink& terminalLink()
{
    // A function-local static is built on first call, and C++ makes that initialisation
    // thread-safe.
    static kiv_proxy::TerminalLink link;
    return link;
}

kiv_proxy::HostConnections& hostConnections()
{
    // Calls `terminalLink()` first, so the link outlives nothing it depends on; the lambda reads
    // the current buffer size each time it runs.
    static kiv_proxy::HostConnections connections(terminalLink(), kiv_proxy::ConnectionIDHolder::getManager(),
        {{}, [] { return static_cast<size_t>(GlobalBufferSize::get()); }});
    return connections;
}

bool isStartSvcFlag = false;
std::recursive_mutex status_access;

CashierClient gCashierClient;
bool _lastOperationInProcess = false;
std::recursive_mutex operation_in_process_access;

std::unique_ptr<kiv_proxy::BlThread> g_BlThread;

std::mutex GlobalBufferSize::_mutex;
// 4096 applies until `set` is called.
int GlobalBufferSize::_size = 4096;

int GlobalBufferSize::get()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _size;
}

void GlobalBufferSize::set(int size)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _size = size;
}

bool serviceRunning()
{
    std::lock_guard<std::recursive_mutex> lock(status_access);
    return isStartSvcFlag;
}

void setServiceRunning(bool running)
{
    std::lock_guard<std::recursive_mutex> lock(status_access);
    isStartSvcFlag = running;
}
