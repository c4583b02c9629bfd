#pragma once

// The least a relay of the terminal's packets costs (the packet_relay
// program), with a terminal simulator of its own answering every sale at once,
// as the service's does.

#include <memory>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tools/terminal-sim/TerminalSimulator.h"

namespace kiv_bench {

class PacketRelay {
public:
    // Throws std::runtime_error when the relay does not listen within a few seconds.
    PacketRelay();
    ~PacketRelay();
    PacketRelay(const PacketRelay&) = delete;
    PacketRelay& operator=(const PacketRelay&) = delete;

    int port() const { return _port; }
    pid_t pid() const { return _relay->pid(); }

private:
    terminal_sim::TerminalSimulator _terminal;
    TempDir _output;
    const int _port;
    std::unique_ptr<kiv_test::ChildProcess> _relay;
};

} // namespace kiv_bench
