/*
 * Adapts a SerialPort to the read interface that the frame reader uses.
 */
#include "serial/SerialPortInput.h"

namespace SerialLink {

size_t SerialPortInput::read(uint8_t* out, size_t count, unsigned timeoutMs)
{
    return _port.ReadUpTo(out, count, timeoutMs);
}

} // namespace SerialLink
