#pragma once

// The blocks of a pcapng file (one section, one interface), in this
// machine's byte order, each whole and padded to 32 bits.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv_proxy::pcapng {

inline constexpr uint32_t kSectionHeaderType = 0x0A0D0D0A;
inline constexpr uint32_t kInterfaceDescriptionType = 1;
inline constexpr uint32_t kInterfaceStatisticsType = 5;
inline constexpr uint32_t kEnhancedPacketType = 6;
// LINKTYPE_USER0
inline constexpr uint16_t kLinkTypeUser0 = 147;

// epb_flags, bits 0-1.
inline constexpr uint32_t kInbound = 1;
inline constexpr uint32_t kOutbound = 2;

// The length a block states at its offset 4: the whole block's.
uint32_t blockLength(const char* block);

// Version 1.0, section length unknown; shb_hardware, shb_os, shb_userappl.
std::string sectionHeader(const std::string& hardware, const std::string& os, const std::string& application);

// Snaplen 0 (no limit), if_name, if_description, and nanosecond timestamps.
std::string interfaceDescription(uint16_t linkType, const std::string& name, const std::string& description);

// On interface 0, captured length = original length; epb_flags, and
// opt_comment when `comment` is not empty.
std::string enhancedPacket(int64_t timeNs, uint32_t flags, const uint8_t* data, size_t length,
                           const std::string& comment = {});

// For interface 0 at `timeNs`: isb_ifdrop.
std::string interfaceStatistics(int64_t timeNs, uint64_t dropped);

} // namespace kiv_proxy::pcapng
