#pragma once

#include <chrono>
#include <memory>

namespace LibMisc {
class ISerialPortTrasport;
}
class ProxyConfig;

// The dispatcher reads and dispatches everything the terminal sends until
// the serial service stops or the transport fails. Exactly one reads the
// line at any time: both calls are the supervisor's alone.

// Ends the previous dispatcher (its line must be closed) and starts one on
// `port`; `config` must outlive it. std::system_error when the thread cannot
// be created.
void startDispatcher(std::shared_ptr<LibMisc::ISerialPortTrasport> port, const ProxyConfig& config);
// Waits until the dispatcher, if one runs, has ended: its line was closed.
void joinDispatcher();
// True while a dispatcher thread reads the line.
bool dispatcherRunning();
// Readable (an eventfd) once a dispatcher ended while the serial service was
// still to run: a reader that failed on its own. Drain with
// takeDispatcherEnded.
int dispatcherEndedFd();
bool takeDispatcherEnded();
// True when the line is open without a reader, or when the dispatcher has
// not come round its loop for longer than `limit` (its read returns at least
// every quiet limit of the line).
bool dispatcherStuck(std::chrono::steady_clock::duration limit);

void serialPortReceiving(std::shared_ptr<LibMisc::ISerialPortTrasport>& port, const ProxyConfig& config);

