#pragma once

#include <string>

#include "LibMisc/AcceptLoop.h"

// Name resolution for the terminal: one host name per TCP connection,
// answered with its first IPv4 address as dotted text (nothing when it does
// not resolve), then the connection closes. Clients are served one at a
// time; later ones wait in the listen queue. Only clients on this machine
// are served.
class DNSResolver {
public:
    // Listens on `address` at `port` (0 picks a free one) and starts the
    // accept thread; raises std::runtime_error "Can't start DNSResolver", or
    // std::system_error when the thread cannot be created.
    DNSResolver(const std::string& address, int port);
    DNSResolver(const DNSResolver&) = delete;
    DNSResolver& operator=(const DNSResolver&) = delete;

    // The port actually listened on.
    int getPort() const { return _loop.port(); }

    // The first IPv4 address of `name` as dotted text, empty when it does not resolve.
    static std::string resolveDomain(const std::string& name);
    // Serves one connection and closes it.
    static void handleClient(int descriptor);

private:
    kiv_proxy::AcceptLoop _loop;
};
