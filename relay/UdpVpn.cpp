/*
 * Runs the TCP side of the relay. An accept loop admits local peers up to kMaxClients and starts a
 * detached thread for each. That thread reads framed requests one after another, performs each UDP
 * or ICMP exchange and sends the framed answer back, until a read fails, a command is refused or
 * an error is thrown. The threads share one ClientState through a shared_ptr, so it outlives the
 * UdpVpn. The accept thread alone raises its count; leave lowers it and wakes waitForClients.
 * Every wait a connection makes ends by one deadline, limits.total after its thread started.
 */
#include "relay/UdpVpn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <thread>

#include "LibMisc/LocalPeer.h"
#include "LibMisc/ServiceCounters.h"
#include "LibMisc/SocketIo.h"
#include "LibMisc/UdpSocket.h"
#include "logging/Logger.h"
#include "relay/IcmpExchange.h"
#include "relay/RelayError.h"
#include "relay/RelayFrame.h"

namespace kiv_proxy {

namespace {
// A client that takes no answer bytes for this long is given up.
constexpr auto kSendStallTimeout = std::chrono::seconds(30);

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds leftUntil(Clock::time_point deadline)
{
    // Clamped at zero, so a deadline already past yields an immediate timeout and never a negative
    // wait.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
}

// Reads of one request: the first byte may wait the idle limit, every later
// one the request's, and none past the connection's deadline, so a client
// trickling bytes cannot hold its slot.
class RequestReader {
public:
    // Made fresh for each request, so `_begun` starts false and the first byte of every request
    // gets the longer idle limit. `_limits` is a reference; in serveRequest it points into the
    // ClientState that the thread's shared_ptr keeps alive.
    RequestReader(int descriptor, const RelayLimits& limits, Clock::time_point deadline)
        : _descriptor(descriptor), _limits(limits), _deadline(deadline)
    {
    }

    bool readExact(uint8_t* buffer, size_t n)
    {
        // Every failure, timeout or EOF alike, is logged here and turned into false.
        try {
            _read(buffer, n);
            return true;
        } catch (const std::exception& error) {
            logger::Log::s_CoreLogger->error("UdpVpn: Catch Handler to exception {0}", error.what());
            return false;
        }
    }

private:
    void _read(uint8_t* buffer, size_t n)
    {
        while (n > 0) {
            // The client socket is accepted non-blocking, so recv returns EAGAIN instead of
            // sleeping, and the wait below applies the limits.
            const ssize_t received = recv(_descriptor, buffer, n, 0);
            if (received == 0)
                throw std::runtime_error("EOF while reading");
            if (received > 0) {
                _begun = true;
                buffer += received;
                n -= static_cast<size_t>(received);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                throwRelayError("recv_all");
            // With the defaults, the first byte may wait 60 s and each later byte 5 s, but never
            // past the connection deadline.
            const auto limit = _begun ? _limits.requestIdle : _limits.idle;
            const auto left = leftUntil(_deadline);
            switch (waitForEvents(_descriptor, POLLIN, std::min(limit, left))) {
            case WaitResult::Ready:
                continue;
            case WaitResult::TimedOut:
                // When the time left was the smaller bound, the deadline caused the timeout: with
                // 3 s left and a 5 s limit, the 3 s wait ending reports the connection limit.
                if (left <= limit)
                    throw std::runtime_error("connection time limit reached");
                throw std::runtime_error(_begun ? "request stalled" : "no request in time");
            case WaitResult::Failed:
                throwRelayError("recv_all");
            }
        }
    }

    const int _descriptor;
    const RelayLimits& _limits;
    const Clock::time_point _deadline;
    // Set by the first byte received and kept for the reader's later calls, so body reads after
    // the header use requestIdle.
    bool _begun = false;
};

std::vector<uint8_t> relayExchange(const RelayRequest& request, std::chrono::milliseconds timeout)
{
    if (request.command == RelayUdp) {
        UdpSocket udp;
        // UdpSocket takes seconds as a double: 1500 ms becomes 1.5.
        udp.setTimeout(std::chrono::duration<double>(timeout).count());
        return udp.transaction(request.destinationIp(), request.destinationPort(), request.payload.data(),
                               request.payload.size());
    }
    // Any command other than RelayUdp lands here; serveRequest has already refused everything
    // except UDP and ICMP.
    return do_icmp_transaction_unix(request.destinationIp(), request.payload.data(), request.payload.size(),
                                    timeout);
}

// Serves one request; false ends the connection.
bool serveRequest(int descriptor, int timeout, const RelayLimits& limits, Clock::time_point deadline)
{
    RelayRequest request;
    RequestReader reader(descriptor, limits, deadline);
    const auto readExact = [&reader](uint8_t* buffer, size_t n) { return reader.readExact(buffer, n); };
    switch (readRelayRequest(readExact, request)) {
    case RelayReadStatus::Ok:
        break;
    case RelayReadStatus::LengthFailed:
        logger::Log::s_CoreLogger->error("[UdpVpn]: [!] handle_client. Error to recv lenbuffer");
        return false;
    // A too-short request ends the connection without a log line or an error count, unlike header
    // and body failures.
    case RelayReadStatus::TooShort:
        return false;
    case RelayReadStatus::HeaderFailed:
        logger::Log::s_CoreLogger->error("[UdpVpn]: [!] handle_client. Error to recv header");
        count(Counted::RelayError);
        return false;
    case RelayReadStatus::BodyFailed:
        logger::Log::s_CoreLogger->error("[UdpVpn]: [!] handle_client. Error to recv body");
        count(Counted::RelayError);
        return false;
    }

    logger::Log::s_CoreLogger->warn("[UdpVpn]: CMD {0}", request.command);
    logger::Log::s_CoreLogger->info("[UpdVpn]: request type [!] {4} from {0}: {1} : to {2} : {3}", request.sourceIp(),
                request.sourcePort(), request.destinationIp(), request.destinationPort(),
                relayCommandName(request.command));
    // Logged first, so an unknown command still appears before the connection ends.
    if (request.command != RelayUdp && request.command != RelayIcmp)
        return false;

    // The lesser of the configured seconds and the time left: timeout 5 with 2 s to the deadline
    // waits 2 s. An exchange that throws ends the connection in handle_client.
    const auto answerWait = std::min<std::chrono::milliseconds>(std::chrono::seconds(timeout), leftUntil(deadline));
    const std::vector<uint8_t> answer = relayExchange(request, answerWait);
    const std::vector<uint8_t> frame = buildRelayAnswer(request, answer.data(), answer.size());
    const auto stallLimit = std::min<std::chrono::milliseconds>(kSendStallTimeout, leftUntil(deadline));
    // The send is bounded too, so a client that stops reading cannot hold its thread past 30 s or
    // the deadline.
    if (!sendAll(descriptor, frame.data(), frame.size(), stallLimit))
        throwRelayError("send");
    return true;
}
} // namespace

UdpVpn::UdpVpn(RelayLimits limits)
    : _clients(std::make_shared<ClientState>(limits)),
      _loop("[UdpVpn]", AcceptLoop::Clients::NonBlocking,
            [this](int descriptor, const sockaddr_in& peer) { _onAccept(descriptor, peer); })
{
}

bool UdpVpn::run(const std::string& ip, int port, int timeout)
{
    logger::Log::s_CoreLogger->info("[UdpVpn]: Listeting on {0}:{1}", ip, port);
    try {
        // Each open failure becomes an exception, so one handler logs it and stops the loop.
        switch (_loop.open(ip, port)) {
        case AcceptLoop::OpenResult::Ok:
            break;
        case AcceptLoop::OpenResult::NoSocket:
            throwRelayError("socket(AF_INET,SOCK_STREAM)");
        case AcceptLoop::OpenResult::BadAddress:
            throw std::runtime_error("[UdpVpn]: inet_pton failed for bind host " + ip);
        case AcceptLoop::OpenResult::NotBound:
            throwRelayError("bind");
        case AcceptLoop::OpenResult::NotListening:
            throwRelayError("listen");
        }
        // Written before start, so the accept thread and every client thread it starts see this
        // value.
        _clients->timeout = timeout;
        _loop.start();
        return true;
    } catch (const std::exception& error) {
        logger::Log::s_CoreLogger->critical("[UdpVpn]: Relay not started: {0}", error.what());
        _loop.stop();
        return false;
    }
}

void UdpVpn::_onAccept(int descriptor, const sockaddr_in& peer)
{
    // Closes the connection on every early return until release hands it to the thread.
    UniqueDescriptor client(descriptor);
    if (!admitLocalPeer("[UdpVpn]", descriptor, peer))
        return;
    // Only this thread adds clients, so the count cannot pass the cap.
    if (_clients->count.load() >= kMaxClients) {
        logRefusedPeer("[UdpVpn]", peer, std::to_string(kMaxClients) + " clients already");
        count(Counted::RelayError);
        return;
    }
    logger::Log::s_CoreLogger->info("[UdpVpn]: Accept socket {0}", descriptor);
    // Raised before the thread starts so waitForClients already counts it; if no thread can be
    // made, leave undoes it.
    ++_clients->count;
    try {
        std::thread(&UdpVpn::handle_client, descriptor, peer, _clients).detach();
        // Released only once the thread exists; if std::thread throws, `client` still closes the
        // descriptor.
        client.release();
    } catch (const std::system_error& error) {
        _clients->leave();
        logger::Log::s_CoreLogger->error("[UdpVpn]: Cannot start client thread: {0}", error.what());
        count(Counted::RelayError);
    }
}

void UdpVpn::handle_client(int descriptor, sockaddr_in peer, std::shared_ptr<ClientState> clients)
{
    {
        // The inner scope closes the socket before the disconnect log and leave, so a waiter that
        // sees the count drop knows the connection is closed.
        const UniqueDescriptor client(descriptor);
        logger::Log::s_CoreLogger->info("[UdpVpn]: New client connected {0}: {1}", peerAddressText(peer),
                                        ntohs(peer.sin_port));
        count(Counted::RelayConnection);
        try {
            // Fixed once per connection, not per request: all requests together share
            // limits.total.
            const auto deadline = Clock::now() + clients->limits.total;
            while (serveRequest(descriptor, clients->timeout, clients->limits, deadline)) {
            }
        } catch (const std::exception& error) {
            logger::Log::s_CoreLogger->error("[UdpVpn]: handle_client error: {0}", error.what());
            count(Counted::RelayError);
        }
    }
    logger::Log::s_CoreLogger->info("[UdpVpn]: Client disconnected {0}: {1}", peerAddressText(peer),
                                    ntohs(peer.sin_port));
    clients->leave();
}

void UdpVpn::ClientState::leave()
{
    {
        // Lowered under the mutex that waitForClients holds while it checks, so a decrement cannot
        // slip between its check and its sleep and leave it waiting for a wake-up that never
        // comes.
        const std::lock_guard<std::mutex> guard(leaving);
        --count;
    }
    left.notify_all();
}

bool UdpVpn::waitForClients(size_t clients, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> guard(_clients->leaving);
    // The predicate is checked before any wait, so true comes back at once when the count is
    // already low enough.
    return _clients->left.wait_for(guard, limit, [&] { return _clients->count.load() <= clients; });
}

} // namespace kiv_proxy
