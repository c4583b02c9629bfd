/*
 * Builds pcapng blocks as byte strings for writing a capture: a section header, one interface
 * description, enhanced packets and interface statistics. Block appends fields in host byte order,
 * pads data and options to 4 bytes and, in end(), closes the options and writes the total length
 * at both ends of the block. blockLength reads that length back from a finished block.
 */
#include "LibMisc/Pcapng.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kiv_proxy::pcapng {

namespace {

constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kEndOfOptions = 0;
constexpr uint16_t kComment = 1;
constexpr uint16_t kShbHardware = 2;
constexpr uint16_t kShbOs = 3;
constexpr uint16_t kShbUserApplication = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfDescription = 3;
constexpr uint16_t kIfTimestampResolution = 9;
constexpr uint8_t kNanoseconds = 9;
constexpr uint16_t kEpbFlags = 2;
constexpr uint16_t kIsbIfDrop = 5;

// A block under construction: its type and a length to be filled in by end().
class Block {
public:
    // The length is written as 0 here and patched by end().
    explicit Block(uint32_t type)
    {
        put32(type);
        put32(0);
    }

    // Host byte order; readers learn it from the section header's byte-order magic.
    void put16(uint16_t value) { _bytes.append(reinterpret_cast<const char*>(&value), sizeof value); }
    void put32(uint32_t value) { _bytes.append(reinterpret_cast<const char*>(&value), sizeof value); }
    void put64(uint64_t value) { _bytes.append(reinterpret_cast<const char*>(&value), sizeof value); }
    void putTime(int64_t timeNs)
    {
        // The 64-bit time is split into a high and a low 32-bit word, high first, as pcapng stores
        // timestamps.
        const auto time = static_cast<uint64_t>(timeNs);
        put32(static_cast<uint32_t>(time >> 32));
        put32(static_cast<uint32_t>(time));
    }
    void putPadded(const void* data, size_t length)
    {
        _bytes.append(static_cast<const char*>(data), length);
        // A 5-byte value gets 3 zero bytes, making 8; a multiple of 4 gets none.
        _bytes.append((4 - length % 4) % 4, '\0');
    }
    void option(uint16_t code, const void* value, size_t length)
    {
        put16(code);
        put16(static_cast<uint16_t>(length));
        putPadded(value, length);
    }
    void option(uint16_t code, const std::string& text)
    {
        // An option's length field holds 16 bits; a longer text is cut.
        option(code, text.data(), std::min<size_t>(text.size(), UINT16_MAX - 3));
    }
    std::string end()
    {
        put16(kEndOfOptions);
        put16(0);
        // The total counts the trailing length field too: a section header with three empty texts
        // is 8 + 16 + 12 + 4 + 4 = 44 bytes.
        const auto total = static_cast<uint32_t>(_bytes.size() + sizeof(uint32_t));
        put32(total);
        // Offset 4 is the leading length field written as 0 by the constructor.
        std::memcpy(_bytes.data() + sizeof(uint32_t), &total, sizeof total);
        return std::move(_bytes);
    }

private:
    std::string _bytes;
};

} // namespace

uint32_t blockLength(const char* block)
{
    uint32_t length;
    // The leading length field, in host byte order as written.
    std::memcpy(&length, block + sizeof(uint32_t), sizeof length);
    return length;
}

std::string sectionHeader(const std::string& hardware, const std::string& os, const std::string& application)
{
    Block block(kSectionHeaderType);
    block.put32(kByteOrderMagic);
    // Format version 1.0.
    block.put16(1);
    block.put16(0);
    block.put64(UINT64_MAX); // section length unknown
    block.option(kShbHardware, hardware);
    block.option(kShbOs, os);
    block.option(kShbUserApplication, application);
    return block.end();
}

std::string interfaceDescription(uint16_t linkType, const std::string& name, const std::string& description)
{
    Block block(kInterfaceDescriptionType);
    block.put16(linkType);
    block.put16(0); // reserved
    block.put32(0); // snaplen: no limit
    block.option(kIfName, name);
    block.option(kIfDescription, description);
    // The one-byte value is padded to 4 bytes.
    block.option(kIfTimestampResolution, &kNanoseconds, sizeof kNanoseconds);
    return block.end();
}

std::string enhancedPacket(int64_t timeNs, uint32_t flags, const uint8_t* data, size_t length,
                           const std::string& comment)
{
    Block block(kEnhancedPacketType);
    // Interface 0 is the first interface description in the section.
    block.put32(0); // interface
    block.putTime(timeNs);
    block.put32(static_cast<uint32_t>(length));
    // Captured and original lengths are equal: the whole packet is stored.
    block.put32(static_cast<uint32_t>(length));
    block.putPadded(data, length);
    block.option(kEpbFlags, &flags, sizeof flags);
    if (!comment.empty())
        block.option(kComment, comment);
    return block.end();
}

std::string interfaceStatistics(int64_t timeNs, uint64_t dropped)
{
    Block block(kInterfaceStatisticsType);
    block.put32(0); // interface
    block.putTime(timeNs);
    block.option(kIsbIfDrop, &dropped, sizeof dropped);
    return block.end();
}

} // namespace kiv_proxy::pcapng
