/*
 * Relays one ICMP echo exchange for a client. The client's message is cut down to its identifier,
 * sequence and data, and a fresh echo request is built under the relay's own identifier and
 * sequence. That request is sent to the destination, and the first echo reply from that address
 * that matches is rewritten to carry the client's identifier and sequence. A datagram ICMP socket
 * is preferred: there the kernel sets the identifier and hands over the ICMP part alone. A raw
 * socket needs a random identifier, a reply type filter and the IPv4 header removed. The sequence
 * counter is shared by the whole process, so exchanges running at once to one host get different
 * sequences.
 */
#include "relay/IcmpExchange.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/socket.h>

#include "LibMisc/SocketIo.h"
#include "relay/RelayError.h"
#include "relay/RelayFrame.h"

namespace kiv_proxy {

namespace {
// Receive buffer size; kMaxEchoData is derived from 4096, so any reply to an accepted request fits
// whole, even behind a 60-byte IPv4 header on a raw socket.
constexpr size_t kMaxPacket = 4096;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;

// Reads a big-endian 16-bit field: bytes {0x12, 0x34} give 0x1234.
uint16_t field(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

void setField(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

void setChecksum(std::vector<uint8_t>& icmp)
{
    // The checksum covers the whole message including its own field, so the field must be zero
    // while summing or a stale value would skew the result.
    setField(&icmp[2], 0);
    setField(&icmp[2], icmpChecksum(icmp.data(), icmp.size()));
}

// Several relay clients may ping the same host at once, and every raw
// socket sees every reply: each exchange needs a pair of its own.
uint16_t nextSequence()
{
    // Atomic, so threads never share a value; the first call returns 1, and after 65535 it wraps
    // to 0.
    static std::atomic<uint16_t> sequence{0};
    return ++sequence;
}

uint16_t randomIdentifier()
{
    uint16_t identifier = 0;
    // With GRND_NONBLOCK, getrandom may deliver fewer than two bytes when the entropy pool is not
    // ready; the low bits of the steady clock then serve instead.
    if (getrandom(&identifier, sizeof(identifier), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(identifier)))
        identifier = static_cast<uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return identifier;
}

// On a datagram socket the kernel sets the identifier: the socket's port.
uint16_t boundIdentifier(int descriptor)
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // Called only after sendto, because a datagram ICMP socket gets its port, and so its
    // identifier, when the first send binds it.
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) < 0)
        throwRelayError("getsockname(icmp)");
    return ntohs(local.sin_port);
}
} // namespace

// Checks run in order: length, then type and code, then data size. The client's checksum (bytes
// 2-3) is never read. An 8-byte type 8 code 0 message gives empty data; with kMaxEchoData at 4028,
// 4029 bytes of data are refused.
std::optional<EchoRequest> parseEchoRequest(const uint8_t* message, size_t length, std::string& why)
{
    if (length < kIcmpHeaderBytes) {
        why = "shorter than an ICMP header";
        return std::nullopt;
    }
    if (message[0] != kEchoRequest || message[1] != 0) {
        why = "type " + std::to_string(message[0]) + " code " + std::to_string(message[1]) +
              " is not an echo request";
        return std::nullopt;
    }
    if (length - kIcmpHeaderBytes > kMaxEchoData) {
        why = "more than " + std::to_string(kMaxEchoData) + " bytes of echo data";
        return std::nullopt;
    }
    EchoRequest request;
    request.identifier = field(message + 4);
    request.sequence = field(message + 6);
    request.data.assign(message + kIcmpHeaderBytes, message + length);
    return request;
}

std::vector<uint8_t> buildEchoRequest(uint16_t identifier, uint16_t sequence, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> message(kIcmpHeaderBytes + data.size());
    message[0] = kEchoRequest;
    setField(&message[4], identifier);
    setField(&message[6], sequence);
    std::copy(data.begin(), data.end(), message.begin() + kIcmpHeaderBytes);
    setChecksum(message);
    return message;
}

// Adds big-endian 16-bit words and pads an odd last byte with a zero low byte. For words 0x0800
// and 0x0001 the sum is 0x0801, which complements to 0xF7FE.
uint16_t icmpChecksum(const uint8_t* bytes, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += field(bytes + i);
    if (length % 2 != 0)
        sum += static_cast<uint32_t>(bytes[length - 1] << 8);
    // Folding repeats because adding the carry can overflow again: 0x1FFFF folds to 0x10000, then
    // to 0x0001.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

bool isEchoReplyTo(const std::vector<uint8_t>& icmp, uint16_t identifier, uint16_t sequence)
{
    // The size test runs first, so bytes 4-7 are only read when they exist.
    return icmp.size() >= kIcmpHeaderBytes && icmp[0] == kEchoReply && icmp[1] == 0 &&
           field(&icmp[4]) == identifier && field(&icmp[6]) == sequence;
}

void giveReplyTo(std::vector<uint8_t>& reply, uint16_t identifier, uint16_t sequence)
{
    // A reply shorter than a header is left as it came; the checksum is redone because identifier
    // and sequence change.
    if (reply.size() < kIcmpHeaderBytes)
        return;
    setField(&reply[4], identifier);
    setField(&reply[6], sequence);
    setChecksum(reply);
}

IcmpSocket openIcmpSocket()
{
    // Datagram first, since a raw socket needs privilege. If both attempts fail, -1 is returned
    // tagged Raw.
    const int datagram = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (datagram >= 0)
        return {datagram, IcmpSocketKind::Datagram};
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (raw >= 0) {
        // Only echo replies wake the exchange; a failure merely costs wake-ups.
        icmp_filter filter{~(1u << ICMP_ECHOREPLY)};
        // Result ignored: without the filter, other ICMP types still reach recvfrom, and
        // isEchoReplyTo drops them.
        setsockopt(raw, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
    }
    return {raw, IcmpSocketKind::Raw};
}

std::vector<uint8_t> do_icmp_transaction_unix(const std::string& ip, const uint8_t* payload, size_t length,
                                              std::chrono::milliseconds timeout)
{
    std::string why;
    // A refused message throws before any socket is opened or anything is sent.
    const std::optional<EchoRequest> client = parseEchoRequest(payload, length, why);
    if (!client)
        throw std::runtime_error("ICMP request refused: " + why);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &destination.sin_addr) != 1)
        throw std::runtime_error("inet_pton failed for " + ip);

    const IcmpSocket opened = openIcmpSocket();
    // Owns the descriptor from here, so every later throw closes it; a -1 is checked on the next
    // line.
    const UniqueDescriptor icmp(opened.descriptor);
    if (icmp.get() < 0)
        throwRelayError("socket(AF_INET,SOCK_RAW,IPPROTO_ICMP)");
    const bool raw = opened.kind == IcmpSocketKind::Raw;

    // On a datagram socket 0 is only a placeholder; the real identifier is read after sending.
    uint16_t identifier = raw ? randomIdentifier() : 0;
    const uint16_t sequence = nextSequence();
    const std::vector<uint8_t> message = buildEchoRequest(identifier, sequence, client->data);
    if (sendto(icmp.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
               sizeof(destination)) < 0)
        throwRelayError("sendto(icmp)");
    if (!raw)
        identifier = boundIdentifier(icmp.get());

    // One deadline for the whole wait, so a stream of unrelated packets cannot stretch it past
    // `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> packet(kMaxPacket);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Time already past is clamped to zero, which makes the wait report a timeout at once
        // rather than get a negative value.
        switch (waitForEvents(icmp.get(), POLLIN, std::max(left, std::chrono::milliseconds(0)))) {
        case WaitResult::Ready:
            break;
        case WaitResult::TimedOut:
            throw std::runtime_error("ICMP recv timeout");
        case WaitResult::Failed:
            throwRelayError("select");
        }

        sockaddr_in source{};
        socklen_t sourceLength = sizeof(source);
        // MSG_DONTWAIT keeps a readiness that vanished from blocking past the deadline; EAGAIN and
        // EINTR go back to the loop, which recomputes the time left.
        const ssize_t received = recvfrom(icmp.get(), packet.data(), packet.size(), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (received < 0)
            throwRelayError("recvfrom(icmp)");
        // Replies from any other address are skipped, even when identifier and sequence match.
        if (source.sin_addr.s_addr != destination.sin_addr.s_addr)
            continue;
        // A raw socket delivers the IPv4 header in front, so the whole packet goes to
        // stripIpv4Header; a datagram socket's bytes are used as received.
        std::vector<uint8_t> reply = raw ? stripIpv4Header(packet.data(), static_cast<size_t>(received))
                                         : std::vector<uint8_t>(packet.begin(), packet.begin() + received);
        if (!isEchoReplyTo(reply, identifier, sequence))
            continue;
        giveReplyTo(reply, client->identifier, client->sequence);
        return reply;
    }
}

} // namespace kiv_proxy
