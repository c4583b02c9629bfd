#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "serial/LineCapture.h"

namespace kiv_proxy {

inline constexpr char kCapturesBusyAnswer[] = "busy: 4 captures running\n";
inline constexpr char kInterfaceDescription[] = "payment terminal serial line";

// One record of the line as the capture's Enhanced Packet Block: its kind
// byte and bytes, its direction in epb_flags, an event's text as comment.
std::string captureBlock(const LineRecord& record);

// "Linux RELEASE", from uname.
std::string operatingSystemName();

struct CaptureLimits {
    std::chrono::seconds duration{0}; // 0: none
    uint64_t maxBytes = 0;            // 0: none
    // A client that takes no bytes for this long ends its capture.
    std::chrono::milliseconds stall{5000};
};

enum class CaptureEnd {
    TimeLimit,   // orderly: the statistics block ends the file
    ByteLimit,   // orderly
    ClientEnded, // orderly: the client shut down its writing side
    Busy,        // kMaxCaptures run already: told so
    Failed,      // the client stopped reading, went away, or the service stops
};

const char* describeCaptureEnd(CaptureEnd end);

// Streams the line to `client` (non-blocking; it stays the caller's) as
// pcapng: the headers naming `device` ("no terminal" when empty), the
// `capture began` event, then each record as it crosses the line, until a
// limit, the client's end of input, or a failure. `attached` is called once
// the capture takes every record from then on, or was refused as busy, and
// before anything is sent.
CaptureEnd streamCapture(int client, const CaptureLimits& limits, const std::string& device,
                         const std::function<void()>& attached);

} // namespace kiv_proxy
