#include "relay/DnsResolver.h"

#include <arpa/inet.h>
#include <chrono>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <vector>

#include "LibMisc/LocalPeer.h"
#include "LibMisc/ServiceCounters.h"
#include "LibMisc/SocketIo.h"

namespace {
constexpr size_t kMaxNameRead = 1024;
// One silent client must not hold up everyone queued behind it.
constexpr auto kNameTimeout = std::chrono::seconds(10);
constexpr auto kSendStallTimeout = std::chrono::seconds(10);
} // namespace

DNSResolver::DNSResolver(const std::string& address, int port)
    : _loop("[DNSResolver]", kiv_proxy::AcceptLoop::Clients::NonBlocking,
            [](int descriptor, const sockaddr_in& peer) {
                kiv_proxy::UniqueDescriptor client(descriptor);
                if (kiv_proxy::admitLocalPeer("[DNSResolver]", descriptor, peer))
                    handleClient(client.release());
            })
{
    if (_loop.open(address, port) != kiv_proxy::AcceptLoop::OpenResult::Ok)
        throw std::runtime_error("Can't start DNSResolver");
    _loop.start();
}

std::string DNSResolver::resolveDomain(const std::string& name)
{
    // The reentrant form: other threads of the process resolve names too.
    hostent entry{};
    hostent* result = nullptr;
    int error = 0;
    std::vector<char> work(8192);
    while (gethostbyname_r(name.c_str(), &entry, work.data(), work.size(), &result, &error) == ERANGE)
        work.resize(work.size() * 2);
    if (result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list[0] == nullptr)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, result->h_addr_list[0], text, sizeof(text));
    return text;
}

void DNSResolver::handleClient(int descriptor)
{
    using kiv_proxy::Counted;
    const kiv_proxy::UniqueDescriptor client(descriptor);
    kiv_proxy::count(Counted::NameResolution);
    char request[kMaxNameRead];
    ssize_t received = -1;
    if (kiv_proxy::waitForEvents(descriptor, POLLIN, kNameTimeout) == kiv_proxy::WaitResult::Ready)
        received = recv(descriptor, request, sizeof(request), 0);
    if (received <= 0) {
        kiv_proxy::count(Counted::NameResolutionError);
        return;
    }

    std::string name(request, static_cast<size_t>(received));
    name.erase(name.find_last_not_of(" \n\r\t") + 1);
    const std::string address = resolveDomain(name);
    if (address.empty() || !kiv_proxy::sendAll(descriptor, address.data(), address.size(), kSendStallTimeout))
        kiv_proxy::count(Counted::NameResolutionError);
}
