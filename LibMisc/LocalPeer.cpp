#include "LibMisc/LocalPeer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "LibMisc/RefusalLimiter.h"
#include "logging/Logger.h"

namespace kiv_proxy {

namespace {
constexpr uint32_t kLoopbackNet = 0x7F000000; // 127.0.0.0/8
constexpr uint32_t kLoopbackMask = 0xFF000000;

// An address of one of this machine's interfaces: the connection's own end.
bool isOwnAddress(int descriptor, const sockaddr_in& peer)
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // The peer equals the local address when a client connects to one of this machine's own
    // interface addresses.
    return getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
           local.sin_family == AF_INET && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}
} // namespace

std::string peerAddressText(const sockaddr_in& peer)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    return text;
}

void logRefusedPeer(const std::string& logName, const sockaddr_in& peer, const std::string& reason)
{
    if (const auto heldBack = refusalLimiter().admitLine(peer.sin_addr.s_addr))
        logger::Log::s_CoreLogger->warn("{}: refused connection from {}: {}{}", logName, peerAddressText(peer), reason,
                                        *heldBack);
}

void logRefusedConnection(const std::string& logName, int descriptor, const std::string& reason)
{
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    // A failed lookup or a non-IPv4 peer is logged with a zeroed address.
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        peer = sockaddr_in{};
    logRefusedPeer(logName, peer, reason);
}

bool admitLocalPeer(const std::string& logName, int descriptor, const sockaddr_in& peer)
{
    if ((ntohl(peer.sin_addr.s_addr) & kLoopbackMask) == kLoopbackNet || isOwnAddress(descriptor, peer))
        return true;
    logRefusedPeer(logName, peer, "not a local peer");
    return false;
}

} // namespace kiv_proxy
