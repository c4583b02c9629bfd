#pragma once

#include <string>
#include <vector>

#include "control/ControlSocket.h"

namespace kiv_proxy {

// Exit statuses of `kiv_proxy capture`.
enum CaptureExit : int {
    kCaptureEnded = 0,     // the service ended the capture in order
    kCaptureFailed = 1,    // usage, the file, or a capture cut off
    kCaptureNoService = 3, // as `kiv_proxy status`
};

// `kiv_proxy capture FILE [--seconds N] [--max-bytes N]`: the line's units,
// as the service streams them, into FILE (created 0600, never through a
// symbolic link) or, for `-`, standard output, each block written whole.
// SIGINT and SIGTERM end the capture in order: the service's closing block
// is awaited up to 2 s.
int runCaptureCommand(const std::vector<std::string>& arguments, const std::string& socketPath = kControlSocketPath);

} // namespace kiv_proxy
