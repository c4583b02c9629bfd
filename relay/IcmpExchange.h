#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv_proxy {

// What the relay takes from a client's ICMP message: only an echo request's
// identifier, sequence number and data. Everything else on the wire (type,
// code, checksum, identifier, sequence) the relay sets itself.
struct EchoRequest {
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    std::vector<uint8_t> data;
};

constexpr size_t kIcmpHeaderBytes = 8;
// Echo data beyond this would make a reply that does not fit the 4096-byte
// answer with the largest IPv4 header in front.
constexpr size_t kMaxEchoData = 4096 - 60 - kIcmpHeaderBytes;

// The client's echo request (type 8, code 0, its checksum not looked at);
// nullopt, with `why` set, for any other message.
std::optional<EchoRequest> parseEchoRequest(const uint8_t* message, size_t length, std::string& why);

// An echo request as it goes on the wire, its checksum computed.
std::vector<uint8_t> buildEchoRequest(uint16_t identifier, uint16_t sequence, const std::vector<uint8_t>& data);

// The Internet checksum (ones' complement of the ones' complement sum).
uint16_t icmpChecksum(const uint8_t* bytes, size_t length);

// True when `icmp` is an echo reply carrying this identifier and sequence.
bool isEchoReplyTo(const std::vector<uint8_t>& icmp, uint16_t identifier, uint16_t sequence);

// Puts the client's own identifier and sequence into a reply (checksum
// recomputed), so that the answer matches the request the client sent.
void giveReplyTo(std::vector<uint8_t>& reply, uint16_t identifier, uint16_t sequence);

enum class IcmpSocketKind { Datagram, Raw };
struct IcmpSocket {
    int descriptor = -1; // the caller closes it
    IcmpSocketKind kind = IcmpSocketKind::Raw;
};
// An ICMP datagram socket where net.ipv4.ping_group_range lets this process
// open one, else a raw socket (needs the privilege); descriptor -1 (errno
// set) when neither can be had.
IcmpSocket openIcmpSocket();

// Sends an echo request of the relay's own making, with the client's echo
// data, to `ip`, and returns the ICMP part of the echo reply from that
// address with the same identifier and sequence, showing the client's
// identifier and sequence. Other packets are ignored. Raises
// std::runtime_error: "ICMP request refused: ..." (nothing sent) for a
// message that is not an echo request, "ICMP recv timeout" when no reply
// fits within `timeout`.
std::vector<uint8_t> do_icmp_transaction_unix(const std::string& ip, const uint8_t* payload, size_t length,
                                              std::chrono::milliseconds timeout);

} // namespace kiv_proxy
