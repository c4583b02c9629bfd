#pragma once

#include <memory>

namespace Proxy {
class NonBtpSerialPortTransport;
}
class ProxyConfig;

// Opening the terminal's line. An attempt works on a transport of its own and
// never takes the serial lock: while the supervisor looks for the terminal,
// every writer finds no transport and fails at once.

enum class LineAttempt {
    Opened,  // published, its reader started
    Retry,   // no terminal yet; try again later
    GiveUp,  // the configured device refuses the line speed: wait for a plug-in
};

// One attempt to find and open the terminal's line (probing the candidates
// with AutoDetect, else the configured device). `firstOfSearch` logs what a
// search that goes on would repeat only once.
LineAttempt openTerminalLine(const ProxyConfig& config, bool firstOfSearch);

// Stops the serial service and closes the line. Takes no serial lock: a
// write waiting on the line is woken and fails, and cannot reopen it.
void closeTerminalLine();

// Probes the candidate devices; an open transport that answered, or null.
std::shared_ptr<Proxy::NonBtpSerialPortTransport> autoDetection(const ProxyConfig& config);
