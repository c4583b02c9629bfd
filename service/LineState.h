#pragma once

#include <string>

namespace kiv_proxy {

// What the line to the terminal is doing, as operators are told it.
struct LineState {
    enum class Protocol { ConfirmedFrames, Packets };

    bool connected = false; // a terminal's port is open and served
    std::string device;     // the opened device, links resolved
    Protocol protocol = Protocol::ConfirmedFrames;
};

// The line as this process serves it now.
LineState currentLineState();

// "confirmed frames" or "packets".
const char* protocolName(LineState::Protocol protocol);

// "Terminal connected: /dev/ttyACM0, confirmed frames" (or "..., packets"),
// or "No terminal".
std::string describeLine(const LineState& state);

} // namespace kiv_proxy
