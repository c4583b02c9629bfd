/*
 * Runs one UDP request and answer over a socket opened at construction and closed at destruction.
 * transaction() connects to the destination, sends, waits within the set timeout for the
 * descriptor to become readable, then reads a single datagram. Each failure becomes
 * std::runtime_error, carrying the errno text when a system call failed.
 */
#include "LibMisc/UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "LibMisc/SocketIo.h"
#include "logging/Logger.h"

namespace kiv_proxy {

namespace {
[[noreturn]] void throwSocketError(const std::string& text)
{
    // errno is taken before the log call, which could change it.
    const int error = errno;
    logger::Log::s_CoreLogger->critical("[UdpSocket]: Throw exception. Reason: {0}", text);
    throw std::runtime_error("[UdpSocket]: " + text + ": " + strerror(error));
}
} // namespace

UdpSocket::UdpSocket() : _descriptor(socket(AF_INET, SOCK_DGRAM, 0))
{
    if (_descriptor < 0)
        throwSocketError("socket(AF_INET,SOCK_DGRAM)");
}

UdpSocket::~UdpSocket()
{
    if (_descriptor != -1)
        close(_descriptor);
}

std::vector<uint8_t> UdpSocket::transaction(const std::string& ip, unsigned short port, const unsigned char* data,
                                            size_t length)
{
    // Reset on each call, so one socket can target a new address per transaction.
    _destination = sockaddr_in{};
    _destination.sin_family = AF_INET;
    _destination.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &_destination.sin_addr) != 1)
        throw std::runtime_error("inet_pton failed for " + ip);

    // Connected, the socket takes datagrams from the destination only: no
    // other sender on the network can slip in an answer.
    if (connect(_descriptor, reinterpret_cast<const sockaddr*>(&_destination), sizeof(_destination)) < 0)
        throwSocketError("connect(udp)");
    if (send(_descriptor, data, length, 0) < 0)
        throwSocketError("sendto(udp)");

    // Seconds become whole milliseconds, truncated: 5 gives 5000, 0.0015 gives 1.
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(_timeoutSeconds * 1000));
    switch (waitForEvents(_descriptor, POLLIN, timeout)) {
    case WaitResult::Ready:
        break;
    case WaitResult::TimedOut:
        throw std::runtime_error("UDP recv timeout");
    case WaitResult::Failed:
        throwSocketError("select");
    }

    std::vector<uint8_t> answer(kMaxAnswer);
    // A datagram longer than kMaxAnswer is read only up to that size, and the rest of it is lost.
    const ssize_t received = recv(_descriptor, answer.data(), answer.size(), 0);
    // The destination's "port unreachable": no answer will come.
    if (received < 0 && errno == ECONNREFUSED)
        throw std::runtime_error("UDP port unreachable");
    if (received < 0)
        throwSocketError("recvfrom(udp)");
    // Shrinks the buffer to the bytes received, which is 0 for an empty datagram.
    answer.resize(static_cast<size_t>(received));
    logger::Log::s_CoreLogger->info("[UdpVpn] UDP Transaction size: {0}", received);
    return answer;
}

} // namespace kiv_proxy
