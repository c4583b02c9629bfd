// Arbitrary bytes as a line in the packet protocol: read units until the input ends.

#include <cstdlib>

#include "fuzz/serial/MemoryInput.h"
#include "serial/PacketReader.h"

// Drives SerialLink::readPacket over the bytes after the first until synchronization fails or the
// input runs out. Every packet it returns is checked: its length within bounds, its buffer size,
// and its check word matching the last two bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // An odd first byte gives a capacity of 64064; an even one is its own value, so 0x10 gives 16.
    const size_t capacity = data[0] & 1 ? 64064 : data[0];
    MemoryInput input(data + 1, size - 1);
    for (;;) {
        const SerialLink::PacketResult result =
            SerialLink::readPacket(input, capacity, SerialLink::coveredWordCheck, 0);
        using Kind = SerialLink::PacketResult::Kind;
        if (result.kind == Kind::SyncFailed)
            break;
        if (result.kind == Kind::Packet) {
            if (result.length < SerialLink::kPacketOverhead || result.length > capacity ||
                result.payloadSize() > capacity ||
                result.packet.size() != SerialLink::kPacketHeaderSize + result.length)
                std::abort();
            if (SerialLink::coveredWordCheck(result.packet.data(), result.length + 2u) !=
                SerialLink::readBigEndian16(result.packet.data() + result.packet.size() - 2))
                std::abort();
        }
        if (input.exhausted())
            break;
    }
    return 0;
}
