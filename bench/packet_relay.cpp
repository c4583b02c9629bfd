// The least a relay of the terminal's packets costs: one thread carries each
// point-of-sale connection to the line as packets and the terminal's data
// packets back, acknowledging them. It logs nothing, keeps no state between
// sales and never waits for an acknowledgement. The benchmark's baseline for
// what the service itself adds; not a part of the service.
//
// packet_relay PORT DEVICE: listens on 127.0.0.1:PORT, speaks on DEVICE.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tools/terminal-sim/TerminalMessages.h"
#include "tools/terminal-sim/TerminalWire.h"
#include "tools/terminal-sim/WireDecoder.h"

using namespace terminal_sim;

namespace {

constexpr int kMaxConnections = 64;
constexpr int kWriteStallMs = 1000;
constexpr int kListenBacklog = 16;

// Everything or nothing: a line that takes nothing for a second is lost.
bool writeAll(int fd, const Bytes& bytes)
{
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        pollfd room{fd, POLLOUT, 0};
        if (n == 0 || errno != EAGAIN || poll(&room, 1, kWriteStallMs) != 1)
            return false;
    }
    return true;
}

int openLine(const char* device)
{
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings{};
    if (fd < 0 || tcgetattr(fd, &settings) != 0)
        return -1;
    cfmakeraw(&settings);
    return tcsetattr(fd, TCSANOW, &settings) == 0 ? fd : -1;
}

int listenOn(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, kListenBacklog) != 0)
        return -1;
    return fd;
}

class Relay {
public:
    Relay(int listener, int line) : _listener(listener), _line(line), _poll(epoll_create1(EPOLL_CLOEXEC))
    {
        watch(_listener, kListenerKey);
        watch(_line, kLineKey);
    }

    // Returns only when the line fails.
    void run()
    {
        for (;;) {
            epoll_event ready[8];
            const int n = epoll_wait(_poll, ready, 8, -1);
            for (int i = 0; i < n; ++i) {
                const uint64_t key = ready[i].data.u64;
                if (key == kListenerKey)
                    accept();
                else if (!(key == kLineKey ? fromLine() : fromPointOfSale(key)))
                    return;
            }
        }
    }

private:
    // What an epoll entry carries: the listener, the line, or a connection's id.
    static constexpr uint64_t kListenerKey = 0;
    static constexpr uint64_t kLineKey = 1;

    void watch(int fd, uint64_t key)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        epoll_ctl(_poll, EPOLL_CTL_ADD, fd, &event);
    }

    void accept()
    {
        const int fd = accept4(_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (_connections.size() >= kMaxConnections) {
            close(fd);
            return;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        _connections[++_lastConnection] = fd;
        watch(fd, _lastConnection);
    }

    // False when the line failed.
    bool fromPointOfSale(uint64_t id)
    {
        const int fd = _connections.at(id);
        uint8_t chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        if (n <= 0) {
            _connections.erase(id);
            close(fd);
            return true;
        }
        PacketId packet{};
        const uint64_t number = ++_lastPacket;
        std::memcpy(packet.data(), &number, packet.size());
        return writeAll(_line, encodePacket(packet, dataMessage(Proxy::PMT_EVENT_DATA, id, Bytes(chunk, chunk + n))));
    }

    // The payload reaches the point of sale before the terminal hears it was taken.
    bool fromLine()
    {
        uint8_t chunk[4096];
        const ssize_t n = read(_line, chunk, sizeof chunk);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        if (n <= 0)
            return false;
        for (const WireEvent& event : _decoder.feed(chunk, static_cast<size_t>(n), WireDecoder::Clock::now())) {
            if (event.kind != WireEvent::Kind::Packet)
                continue;
            const auto message = TunnelMessage::parse(event.message);
            if (message && message->type == Proxy::PMT_EVENT_DATA) {
                const auto to = _connections.find(message->connectionId);
                if (to != _connections.end())
                    (void)!send(to->second, message->payload.data(), message->payload.size(), MSG_NOSIGNAL);
            }
            if (!writeAll(_line, encodeAcknowledgement(event.id)))
                return false;
        }
        return true;
    }

    const int _listener, _line, _poll;
    std::map<uint64_t, int> _connections; // id to descriptor
    uint64_t _lastConnection = kLineKey;
    uint64_t _lastPacket = 0;
    WireDecoder _decoder;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT DEVICE\n", argv[0]);
        return 2;
    }
    const int listener = listenOn(std::atoi(argv[1]));
    const int line = openLine(argv[2]);
    if (listener < 0 || line < 0) {
        std::fprintf(stderr, "packet_relay: %s\n", std::strerror(errno));
        return 1;
    }
    Relay(listener, line).run();
    std::fprintf(stderr, "packet_relay: the line failed\n");
    return 1;
}
