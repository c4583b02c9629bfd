/*
 * Reports, for operators, whether a terminal line is being served, on which device and with which
 * framing, and renders that as a one-line text.
 */
#include "service/LineState.h"

#include "link/TerminalLink.h"
#include "serial/SerialPortTransport.h"
#include "service/Dispatcher.h"
#include "service/ProxyState.h"

namespace kiv_proxy {

LineState currentLineState()
{
    LineState state;
    // The default LineState reads as "No terminal".
    const auto transport = terminalLink().transport();
    // A line that nobody reads carries no sale: no terminal as far as the
    // till is concerned.
    if (!serviceRunning() || !transport || !dispatcherRunning())
        return state;
    state.device = transport->getSerialPortName();
    // `closeTerminalLine` clears the transport's name before closing it, so a closed line reads as
    // not connected.
    state.connected = !state.device.empty();
    // A transport of any other kind, or one in another mode, is reported as confirmed frames, the
    // default.
    if (auto* line = dynamic_cast<LibMisc::SerialPortTransport*>(transport.get());
        line && line->getProtocolType() == LibMisc::SerialPortTransport::SP_PACKETS)
        state.protocol = LineState::Protocol::Packets;
    return state;
}

const char* protocolName(LineState::Protocol protocol)
{
    // Every value other than Packets maps to "confirmed frames".
    return protocol == LineState::Protocol::Packets ? "packets" : "confirmed frames";
}

std::string describeLine(const LineState& state)
{
    if (!state.connected)
        return "No terminal";
    return "Terminal connected: " + state.device + ", " + protocolName(state.protocol);
}

} // namespace kiv_proxy
