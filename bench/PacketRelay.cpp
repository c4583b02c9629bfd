/*
 * Starts a terminal simulator of its own, without the service's link path and set to answer sales
 * at once. Then it starts the packet_relay child with a free port and the simulator's slave
 * device. The constructor waits for the port to listen, and the destructor ends the child before
 * stopping the simulator.
 */
#include "bench/PacketRelay.h"

#include <stdexcept>
#include <string>

#include "bench/LoopbackListener.h"
#include "bench/SaleAnswer.h"
#include "tests/service/RunningService.h"

namespace kiv_bench {

namespace {

terminal_sim::SimulatorOptions quietTerminalOfItsOwn()
{
    auto options = kiv_test::RunningService::quietTerminal();
    options.linkPath.clear(); // the service's device stays the service's
    return options;
}

} // namespace

PacketRelay::PacketRelay() : _terminal(quietTerminalOfItsOwn()), _port(kiv_test::freePort())
{
    answerSalesAtOnce(_terminal);
    _terminal.start();
    _relay = std::make_unique<kiv_test::ChildProcess>(
        std::vector<std::string>{PACKET_RELAY_BIN, std::to_string(_port), _terminal.slavePath()}, _output.path());
    if (!waitListeningOnLoopback(_port))
        throw std::runtime_error("packet_relay does not listen on port " + std::to_string(_port) + ": " + _relay->err());
}

PacketRelay::~PacketRelay()
{
    _relay.reset(); // before its line goes
    _terminal.stop();
}

} // namespace kiv_bench
