#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "LibMisc/PeerSocket.h"
#include "protocol/ProxyProtokol.h"

namespace kiv_proxy {

class ConnectionIDHolder;
class TerminalLink;

// Owner of the TCP connections to remote hosts that the terminal asks for:
// it opens, feeds, closes and finds them, and holds their map. Each
// connection has a thread of its own that connects, reports the result and
// relays what the host sends to the terminal; what the terminal sends is
// queued on the connection's socket, so the caller (the dispatcher) never
// waits on a host. Data either side sends that cannot be delivered ends the
// connection, and the terminal is told (status -3): a stream with a gap is
// no stream. A connection's id leaves the map and the id registry the moment
// the connection ends.
class HostConnections {
public:
    enum Code { kSent = 0, kUnknown = -1, kFailed = -3 };

    struct Settings {
        PeerSocket::Limits peer;
        // The host is read in chunks of this size (the terminal may change it).
        std::function<size_t()> chunkSize = [] { return size_t{4096}; };
        // After this many chunks the relay pauses, so the line is not flooded.
        int chunksBeforePause = 6;
        std::chrono::milliseconds pause{100};
    };

    HostConnections(TerminalLink& link, ConnectionIDHolder& registry, Settings settings);
    // Ends every connection without telling the terminal and waits for their threads.
    ~HostConnections();
    HostConnections(const HostConnections&) = delete;
    HostConnections& operator=(const HostConnections&) = delete;

    // Starts connection `id` to `target`. A living connection with the same
    // id ends silently and is replaced.
    void open(uint64_t id, const Proxy::TcpConnInfo& target);
    // Terminal data for the host: kSent; kFailed when it cannot be delivered
    // (not connected yet, or the host failed): the connection ends and its
    // thread tells the terminal; kUnknown when there is no such connection,
    // or its end was settled already: the caller tells the terminal.
    int send(uint64_t id, const unsigned char* data, size_t length);
    // Data of a numbered packet: in order or ahead is sent, a repeated one
    // dropped; results as send.
    int sendPacket(uint64_t id, uint32_t number, const unsigned char* data, size_t length);
    // The terminal closed the connection: it ends without a close notification.
    int close(uint64_t id);
    bool contains(uint64_t id) const;
    size_t size() const;

private:
    struct Connection;

    void _holdBursts(int descriptor) const;
    void _run(const std::shared_ptr<Connection>& connection);
    bool _connect(Connection& connection);
    void _relay(Connection& connection);
    // Needs the connection's lock: ends it for data it could not deliver.
    int _undeliveredLocked(Connection& connection);
    bool _forwardChunk(Connection& connection, int protocolType, uint32_t packet, const unsigned char* chunk,
                       size_t length);
    void _reportResult(Connection& connection, int status);
    void _sendCloseNotice(uint64_t id);
    std::shared_ptr<Connection> _find(uint64_t id) const;
    // Drops the connection from the map and the registry, unless another
    // connection took its id meanwhile.
    void _forget(const std::shared_ptr<Connection>& connection);
    // Needs _mutex: joins the threads of connections that ended.
    void _joinEndedLocked();
    int _terminalProtocolType() const;

    TerminalLink& _link;
    ConnectionIDHolder& _registry;
    const Settings _settings;

    mutable std::mutex _mutex;
    std::map<uint64_t, std::shared_ptr<Connection>> _connections;
    std::map<std::thread::id, std::thread> _threads;
    std::vector<std::thread::id> _ended;
};

} // namespace kiv_proxy
