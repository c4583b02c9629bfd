/*
 * Runs a small name service: an accept loop hands each connection from an admitted peer to
 * handleClient. handleClient reads one name, resolves it to its first IPv4 address and writes back
 * the dotted text. Connections beyond the client limit, or ones that get no thread, go to refuse.
 * Every failure step bumps the NameResolutionError counter. The request wait and the send share
 * one total deadline from NameServiceLimits.
 */
#include "relay/DnsResolver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <vector>

#include "LibMisc/LocalPeer.h"
#include "LibMisc/ServiceCounters.h"
#include "LibMisc/SocketIo.h"
#include "logging/Logger.h"

namespace {
// One recv of at most this many bytes: a longer name is cut at 1024.
constexpr size_t kMaxNameRead = 1024;
const std::string kLogName = "[DNSResolver]";

// Clamped at zero, so a passed deadline gives 0 ms, never a negative wait.
std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline)
{
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
}

void refuse(int descriptor, const std::optional<std::string>& noThread, size_t limit)
{
    // Owns the descriptor so it is closed on return in both branches.
    const kiv_proxy::UniqueDescriptor client(descriptor);
    kiv_proxy::count(kiv_proxy::Counted::NameResolutionError);
    // A thread failure is logged with its reason; otherwise the refusal names the client limit.
    if (noThread) {
        logger::Log::s_CoreLogger->error("{}: Cannot start the connection thread, closing connection: {}",
                                                    kLogName, *noThread);
        return;
    }
    kiv_proxy::logRefusedConnection(kLogName, descriptor, std::to_string(limit) + " clients already");
}
} // namespace

DNSResolver::DNSResolver(const std::string& address, int port, NameServiceLimits limits)
    : _limits(limits), _loop(kLogName, kiv_proxy::AcceptLoop::Clients::NonBlocking,
                             [this](int descriptor, const sockaddr_in& peer) {
                                 // Owns the descriptor: a peer that admitLocalPeer rejects is
                                 // closed here, and release hands an admitted one to handleClient.
                                 kiv_proxy::UniqueDescriptor client(descriptor);
                                 if (kiv_proxy::admitLocalPeer(kLogName, descriptor, peer))
                                     handleClient(client.release(), _limits);
                             })
{
    // Construction fails with an exception, so no resolver exists without an open socket.
    if (_loop.open(address, port) != kiv_proxy::AcceptLoop::OpenResult::Ok)
        throw std::runtime_error("Can't start DNSResolver");
    const size_t limit = _limits.clients;
    // The limit is copied into the callback, so it does not read _limits later.
    _loop.startServing(limit, [limit](int descriptor, const std::optional<std::string>& noThread) {
        refuse(descriptor, noThread, limit);
    });
}

std::string DNSResolver::resolveDomain(const std::string& name)
{
    // The reentrant form: other threads of the process resolve names too.
    hostent entry{};
    hostent* result = nullptr;
    int error = 0;
    std::vector<char> work(8192);
    // ERANGE means the work buffer is too small; it doubles, 8192 to 16384 and so on, until the
    // lookup fits.
    while (gethostbyname_r(name.c_str(), &entry, work.data(), work.size(), &result, &error) == ERANGE)
        work.resize(work.size() * 2);
    // An empty string covers no result, a non-IPv4 result and no addresses; the caller then sends
    // nothing.
    if (result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list[0] == nullptr)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, result->h_addr_list[0], text, sizeof(text));
    return text;
}

void DNSResolver::handleClient(int descriptor, const NameServiceLimits& limits)
{
    using kiv_proxy::Counted;
    const kiv_proxy::UniqueDescriptor client(descriptor);
    // One deadline covers the whole connection: the request wait and the reply share limits.total.
    const auto deadline = std::chrono::steady_clock::now() + limits.total;
    kiv_proxy::count(Counted::NameResolution);
    char request[kMaxNameRead];
    ssize_t received = -1;
    // The request wait never exceeds the total budget; a wait that is not Ready leaves received at
    // -1.
    if (kiv_proxy::waitForEvents(descriptor, POLLIN, std::min(limits.requestWait, limits.total)) ==
        kiv_proxy::WaitResult::Ready)
        received = recv(descriptor, request, sizeof(request), 0);
    // 0 is a closed peer and -1 an error or time-out; both count as errors and send nothing.
    if (received <= 0) {
        kiv_proxy::count(Counted::NameResolutionError);
        return;
    }

    std::string name(request, static_cast<size_t>(received));
    // Trailing whitespace is trimmed: "host\r\n" becomes "host". An all-whitespace name gives npos
    // + 1 = 0 and becomes empty.
    name.erase(name.find_last_not_of(" \n\r\t") + 1);
    const std::string address = resolveDomain(name);
    // The send gets only what is left of the deadline; an empty address or a failed send are
    // counted the same way.
    if (address.empty() || !kiv_proxy::sendAll(descriptor, address.data(), address.size(), leftUntil(deadline)))
        kiv_proxy::count(Counted::NameResolutionError);
}
