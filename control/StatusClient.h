#pragma once

#include <string>
#include <vector>

#include "control/ControlSocket.h"

namespace kiv_proxy {

// Exit statuses of `kiv_proxy status`.
enum StatusExit : int {
    kTerminalConnected = 0,
    kUsageError = 1,
    kNoTerminal = 2,
    kNoService = 3,
};

// `kiv_proxy status [--json | --prometheus]`: asks the service on
// `socketPath` and prints its summary, its JSON answer or its metrics.
// Waits at most ~3 s; takes no lock, opens no log, writes no file.
int runStatusCommand(const std::vector<std::string>& arguments, const std::string& socketPath = kControlSocketPath);

} // namespace kiv_proxy
