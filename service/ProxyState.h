#pragma once

// Process-wide state of the service, shared by the supervisor, the
// dispatcher, the host connections and the cashier channel. The lock order
// is in docs/ARCHITECTURE.md.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "service/CashierClient.h"

namespace kiv_proxy {
class BlThread;
class HostConnections;
class TerminalLink;
}

// The one path to the terminal; it holds the open transport.
kiv_proxy::TerminalLink& terminalLink();
// The connections to remote hosts the terminal asked for.
kiv_proxy::HostConnections& hostConnections();

// True while the serial service should run.
extern bool isStartSvcFlag;
extern std::recursive_mutex status_access;

// The cashier connection being served, and whether an operation is in process.
extern CashierClient gCashierClient;
extern bool _lastOperationInProcess;
extern std::recursive_mutex operation_in_process_access;

// Chunk size in which host connections read from their sockets.
class GlobalBufferSize {
public:
    // Sizes the terminal or the configuration may choose.
    static bool acceptable(int size) { return size >= 2048 && size <= 64000; }
    static int get();
    static void set(int size);

private:
    static std::mutex _mutex;
    static int _size;
};

// The local tunnel listener; set before the dispatcher starts, then read only.
extern std::unique_ptr<kiv_proxy::BlThread> g_BlThread;

bool serviceRunning();
void setServiceRunning(bool running);
