#include "service/LineState.h"

#include "link/TerminalLink.h"
#include "serial/SerialPortTransport.h"
#include "service/ProxyState.h"

LineState describeLine()
{
    LineState state;
    if (!serviceRunning())
        return state;
    const auto transport = terminalLink().transport();
    auto* serial = dynamic_cast<LibMisc::SerialPortTransport*>(transport.get());
    if (!serial || !serial->isOpen())
        return state;
    state.connected = true;
    state.device = serial->getSerialPortName();
    state.protocol =
        serial->getProtocolType() == LibMisc::SerialPortTransport::SP_PACKETS ? "packets" : "confirmed frames";
    return state;
}
