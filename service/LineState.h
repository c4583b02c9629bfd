#pragma once

#include <string>

// The serial line as the supervisor left it.
struct LineState {
    // The terminal's device is open and the dispatcher reads it.
    bool connected = false;
    // The open device (links resolved); empty when not connected.
    std::string device;
    // "confirmed frames" or "packets" while connected.
    std::string protocol;
};

// Takes no serial lock: never waits for a write to the terminal.
LineState describeLine();
