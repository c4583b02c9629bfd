#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>

#include "LibMisc/AcceptLoop.h"

namespace kiv_proxy {

// How long a relay client may hold its slot. A healthy local client sends
// a request in one go and never comes near them.
struct RelayLimits {
    // Waiting for the first byte of the next request.
    std::chrono::milliseconds idle{std::chrono::seconds(60)};
    // Between two bytes of one request, once it began.
    std::chrono::milliseconds requestIdle{std::chrono::seconds(5)};
    // The whole connection: every wait of it (reads, the exchange, the
    // answer's send) ends by then.
    std::chrono::milliseconds total{std::chrono::minutes(10)};
};

// Relays UDP request/answer and ICMP echo-style exchanges for the terminal,
// which reaches the outside world only through TCP. Each TCP client is
// served on its own thread and may send any number of framed requests.
// Only clients on this machine are served.
class UdpVpn {
public:
    // Clients served at once; more are closed at once.
    static constexpr size_t kMaxClients = 64;
    explicit UdpVpn(RelayLimits limits = {});
    UdpVpn(const UdpVpn&) = delete;
    UdpVpn& operator=(const UdpVpn&) = delete;

    // Listens on ip:port (port 0 picks a free one) and starts the accept
    // thread; `timeout` is the answer wait in seconds. A listener that
    // cannot be set up is logged at critical level and false is returned:
    // the rest of the service runs on without the relay.
    bool run(const std::string& ip, int port, int timeout);
    // Ends the accept loop at once; clients run on.
    void stop() { _loop.stop(); }
    // Waits up to `limit` until at most `clients` client threads run (a
    // thread counts until it logged its end). True when so.
    bool waitForClients(size_t clients, std::chrono::milliseconds limit) const;
    // The port the relay listens on, -1 when it does not listen.
    int getPort() const { return _loop.port(); }

private:
    // Shared with the client threads, which may outlive the relay.
    struct ClientState {
        explicit ClientState(RelayLimits l) : limits(l) {}
        const RelayLimits limits;
        int timeout = 0; // set before the accept thread starts
        std::atomic<size_t> count{0}; // raised by the accept thread alone
        std::mutex leaving;
        std::condition_variable left;
        // A client's last act but for the release of its ClientState.
        void leave();
    };

    void _onAccept(int descriptor, const sockaddr_in& peer);
    static void handle_client(int descriptor, sockaddr_in peer, std::shared_ptr<ClientState> clients);

    const std::shared_ptr<ClientState> _clients;
    AcceptLoop _loop;
};

} // namespace kiv_proxy
