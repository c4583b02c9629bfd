#pragma once

#include <netinet/in.h>
#include <string>

namespace kiv_proxy {

// The dotted text of the peer's IPv4 address.
std::string peerAddressText(const sockaddr_in& peer);

// Logs "<logName>: refused connection from <address>: <reason>" at warning
// level, at most once a minute per peer (see RefusalLimiter).
void logRefusedPeer(const std::string& logName, const sockaddr_in& peer, const std::string& reason);
// The same for an accepted connection whose peer the caller did not keep.
void logRefusedConnection(const std::string& logName, int descriptor, const std::string& reason);

// True when the peer of the accepted connection `descriptor` is on this
// machine: a loopback address or the connection's own local address.
// Otherwise logs "<logName>: refused connection from <address>: not a local
// peer" (at most once a minute per peer, see RefusalLimiter) and returns
// false; the caller closes the connection.
bool admitLocalPeer(const std::string& logName, int descriptor, const sockaddr_in& peer);

} // namespace kiv_proxy
