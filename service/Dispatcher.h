#pragma once

#include <memory>

namespace LibMisc {
class ISerialPortTrasport;
}
class ProxyConfig;

// Thread body: reads and dispatches everything the terminal sends until the
// serial service stops or the transport fails. Takes over the heap-held pointer.
void serialPortProcess(std::shared_ptr<LibMisc::ISerialPortTrasport>* port, const ProxyConfig& config);
void serialPortReceiving(std::shared_ptr<LibMisc::ISerialPortTrasport>& port, const ProxyConfig& config);

