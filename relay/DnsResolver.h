#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "LibMisc/AcceptLoop.h"

// How many name requests are served at once and how long each may take.
struct NameServiceLimits {
    // Served at once; more are closed with a refusal line.
    size_t clients = 4;
    // For the request to arrive.
    std::chrono::milliseconds requestWait{std::chrono::seconds(5)};
    // The whole connection: the request, the resolution and the answer.
    std::chrono::milliseconds total{std::chrono::seconds(30)};
};

// Name resolution for the terminal: one host name per TCP connection,
// answered with its first IPv4 address as dotted text (nothing when it does
// not resolve), then the connection closes. Each connection is served on the
// thread that accepted it, a few at once, so a slow client holds up no other.
// Only clients on this machine are served.
class DNSResolver {
public:
    // Listens on `address` at `port` (0 picks a free one) and starts the
    // accept thread; raises std::runtime_error "Can't start DNSResolver", or
    // std::system_error when the thread cannot be created.
    DNSResolver(const std::string& address, int port, NameServiceLimits limits = {});
    DNSResolver(const DNSResolver&) = delete;
    DNSResolver& operator=(const DNSResolver&) = delete;

    // The port actually listened on.
    int getPort() const { return _loop.port(); }

    // The first IPv4 address of `name` as dotted text, empty when it does not resolve.
    static std::string resolveDomain(const std::string& name);
    // Serves one connection within `limits` and closes it.
    static void handleClient(int descriptor, const NameServiceLimits& limits);

private:
    const NameServiceLimits _limits;
    kiv_proxy::AcceptLoop _loop;
};
