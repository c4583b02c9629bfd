/*
 * Opens the TCP connections the terminal asks for, one thread each, and relays data both ways over
 * the terminal link. open makes a nonblocking socket, replaces any entry with the same id under
 * _mutex, registers the id and starts _run. _run connects, reports the result, relays host data
 * until the socket closes or fails, decides on a close notice, drops the entry and queues its
 * thread id in _ended. send, sendPacket and close serve the terminal and work under each
 * connection's own mutex. Ended threads are joined by the next open or close, or by the
 * destructor. Where both locks are held, _mutex is taken first.
 */
#include "service/HostConnections.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "LibMisc/ByteArray.h"
#include "LibMisc/CCode/Bytes.h"
#include "LibMisc/ServiceCounters.h"
#include "link/TerminalLink.h"
#include "logging/Logger.h"
#include "serial/SerialPortTransport.h"
#include "tunnel/ConnectionIDHolder.h"

namespace kiv_proxy {

namespace {

constexpr size_t kPacketNumberSize = 4;
constexpr int kStatusConnected = 0;
constexpr int kStatusFailed = -3;
constexpr int kStatusClosed = -3;
const char* const kSerialNumber = "123456789";
// A host may stay silent as long as it likes.
constexpr std::chrono::hours kReadWait{24};

using logger::log;

// Protocol type 0 sends the chunk as it is. Any other type puts a 4-byte packet number in front,
// so a 1000-byte chunk becomes a 1004-byte payload.
LibMisc::ByteArray chunkPayload(int protocolType, uint32_t packet, const unsigned char* chunk, size_t length)
{
    if (protocolType == 0)
        return LibMisc::ByteArray(chunk, length);
    LibMisc::ByteArray payload(kPacketNumberSize + length);
    ltools_ullToBytes(payload.data, packet, kPacketNumberSize);
    memcpy(payload.data + kPacketNumberSize, chunk, length);
    return payload;
}

// Builds the status command for connection results (0 or -3) and close notices (-3).
Proxy::CmdProtokol statusMessage(uint64_t id, Proxy::ProxyMessType type, int status)
{
    Proxy::CmdProtokol command(id, type, kSerialNumber);
    command.addConnectionStatus(status);
    return command;
}

} // namespace

// Shared through shared_ptr by the map, its thread and terminal-side callers. A connection dropped
// from the map stays valid until its thread finishes.
struct HostConnections::Connection {
    Connection(uint64_t id, const Proxy::TcpConnInfo& target, std::shared_ptr<PeerSocket> peer)
        : id(id), target(target), peer(std::move(peer))
    {
    }

    const uint64_t id;
    const Proxy::TcpConnInfo target;
    const std::shared_ptr<PeerSocket> peer;

    std::mutex mutex; // guards the fields below
    bool connected = false;
    // Closed or replaced by the terminal: it hears nothing more of this one.
    bool silenced = false;
    // The terminal sent data since the connect: it is told when the host closes.
    bool closeNotice = true;
    // Data of either side was lost: the connection ends and the terminal is told.
    bool undelivered = false;
    // The next number sendPacket takes as in order. It rises by one only after a successful send.
    uint32_t expectedPacket = 0;
};

HostConnections::HostConnections(TerminalLink& link, ConnectionIDHolder& registry, Settings settings)
    : _link(link), _registry(registry), _settings(std::move(settings))
{
}

// Every connection is silenced before its socket closes, so no thread sends a notice. The threads
// are swapped out under the lock and joined after it is released, because each thread takes _mutex
// in _forget and at its last step. Joining them while holding it would deadlock.
HostConnections::~HostConnections()
{
    std::map<std::thread::id, std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        for (auto& [id, connection] : _connections) {
            std::lock_guard<std::mutex> state(connection->mutex);
            connection->silenced = true;
            connection->peer->close();
        }
        _connections.clear();
        threads.swap(_threads);
    }
    for (auto& [id, thread] : threads)
        thread.join();
}

// After each pause the relay reads a burst of chunks at once, so the host
// must have sent them during the pause. Left to itself the kernel sizes the
// window to what a slow reader takes, and a sender held by a closed window
// refills it only in part within 100 ms: bursts came up short and downloads
// lost 2 to 4 per cent. Room for four bursts keeps them whole. Set before
// connecting, so the window scale is agreed on that size.
void HostConnections::_holdBursts(int descriptor) const
{
    // With the defaults this is 4 * 6 * 4096 = 98304 bytes.
    const int wanted = static_cast<int>(4 * _settings.chunksBeforePause * _settings.chunkSize());
    // Capped by the kernel (net.core.rmem_max); whatever it grants helps.
    (void)setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
}

// If the socket cannot be created, the terminal gets result -3 at once and nothing enters the map.
void HostConnections::open(uint64_t id, const Proxy::TcpConnInfo& target)
{
    std::shared_ptr<Connection> connection;
    try {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (descriptor < 0)
            throw std::system_error(errno, std::generic_category(), "socket");
        _holdBursts(descriptor);
        connection = std::make_shared<Connection>(
            id, target, std::make_shared<PeerSocket>(descriptor, "[Lan service] host " + std::to_string(id), _settings.peer));
    } catch (const std::exception& e) {
        log()->error("[Lan service] Connection error: {}", e.what());
        count(Counted::HostConnectFailed);
        auto result = statusMessage(id, Proxy::PMT_CONNECTION_RESULT, kStatusFailed);
        _link.post(result, "Write to serial port exception: ");
        return;
    }

    std::lock_guard<std::mutex> guard(_mutex);
    // Reaps finished threads, so _threads does not grow with every connection.
    _joinEndedLocked();
    auto& entry = _connections[id];
    // The old connection is silenced and closed. Its thread's _forget then sees that the entry
    // holds the new connection and leaves it alone.
    if (entry) {
        std::lock_guard<std::mutex> state(entry->mutex);
        entry->silenced = true;
        entry->peer->close();
    }
    entry = connection;
    _registry.addHostId(id);
    try {
        // The thread holds its own copy of the shared_ptr. It is keyed by the same thread id that
        // _run later puts in _ended.
        std::thread thread(&HostConnections::_run, this, connection);
        const auto threadId = thread.get_id();
        _threads.emplace(threadId, std::move(thread));
    } catch (const std::system_error& e) {
        log()->error("[Lan service] Cannot start the connection thread: {}", e.what());
        count(Counted::HostConnectFailed);
        _connections.erase(id);
        _registry.removeConnectionId(id);
        auto result = statusMessage(id, Proxy::PMT_CONNECTION_RESULT, kStatusFailed);
        _link.post(result, "Write to serial port exception: ");
    }
}

// Returns a copy, so the caller can use the connection after _mutex is released.
std::shared_ptr<HostConnections::Connection> HostConnections::_find(uint64_t id) const
{
    std::lock_guard<std::mutex> guard(_mutex);
    const auto entry = _connections.find(id);
    return entry == _connections.end() ? nullptr : entry->second;
}

int HostConnections::send(uint64_t id, const unsigned char* data, size_t length)
{
    const auto connection = _find(id);
    if (!connection) {
        log()->error("[SerialPort] Client not found");
        return kUnknown;
    }
    std::lock_guard<std::mutex> state(connection->mutex);
    // Any terminal data makes a later close by the host produce a close notice.
    connection->closeNotice = true;
    // Data that arrives before the connect completes counts as undelivered and ends the
    // connection.
    if (connection->connected && connection->peer->send(data, length)) {
        count(Counted::BytesToHosts, length);
        return kSent;
    }
    return _undeliveredLocked(*connection);
}

int HostConnections::sendPacket(uint64_t id, uint32_t number, const unsigned char* data, size_t length)
{
    const auto connection = _find(id);
    if (!connection) {
        log()->error("[SerialPort] Client not found");
        return kUnknown;
    }
    std::lock_guard<std::mutex> state(connection->mutex);
    // A lower number is dropped as a repeat and still answered kSent. A higher one is logged and
    // sent, and the expected number still rises by one only. For example, with 5 expected and 7
    // received, 7 is sent and 6 becomes expected.
    if (number != connection->expectedPacket) {
        log()->error("[SerialPort] Packet number error. Wait: {} read: {}", connection->expectedPacket, number);
        if (number < connection->expectedPacket)
            return kSent; // a repeated packet
    }
    connection->closeNotice = true;
    if (!connection->connected || !connection->peer->send(data, length))
        return _undeliveredLocked(*connection);
    ++connection->expectedPacket;
    count(Counted::BytesToHosts, length);
    return kSent;
}

// The caller holds the connection's mutex. Closing the socket ends the relay, and _run then sees
// undelivered and sends the notice unless the connection was silenced.
int HostConnections::_undeliveredLocked(Connection& connection)
{
    log()->error("[SerialPort] Send data to client error");
    // The host would see the stream with a gap: it ends, and its thread tells the terminal.
    connection.undelivered = true;
    connection.peer->close();
    // Its end was settled already, perhaps without a notice: the caller
    // answers as for an unknown id (at worst the terminal hears it twice).
    return connection.silenced ? kUnknown : kFailed;
}

// The entry leaves the map and the registry first, so the thread's _forget finds nothing. Being
// silenced keeps that thread from sending a notice.
int HostConnections::close(uint64_t id)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _joinEndedLocked();
        const auto entry = _connections.find(id);
        if (entry == _connections.end()) {
            log()->error("[SerialPort] Client not found");
            return kUnknown;
        }
        connection = entry->second;
        _connections.erase(entry);
        _registry.removeConnectionId(id);
    }
    std::lock_guard<std::mutex> state(connection->mutex);
    connection->silenced = true;
    connection->peer->close();
    return kSent;
}

bool HostConnections::contains(uint64_t id) const { return _find(id) != nullptr; }

size_t HostConnections::size() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _connections.size();
}

// Compares the pointers, not just the id, so a replacement under the same id survives.
void HostConnections::_forget(const std::shared_ptr<Connection>& connection)
{
    std::lock_guard<std::mutex> guard(_mutex);
    const auto entry = _connections.find(connection->id);
    if (entry == _connections.end() || entry->second != connection)
        return;
    _connections.erase(entry);
    _registry.removeConnectionId(connection->id);
}

// A thread's id is pushed to _ended as its very last step under _mutex. Joining here therefore
// only waits for it to return and cannot deadlock. Ids with no thread in _threads are skipped.
void HostConnections::_joinEndedLocked()
{
    for (const auto& threadId : _ended) {
        const auto entry = _threads.find(threadId);
        if (entry == _threads.end())
            continue;
        entry->second.join();
        _threads.erase(entry);
    }
    _ended.clear();
}

void HostConnections::_run(const std::shared_ptr<Connection>& connection)
{
    log()->info("[Lan service] Run client thread");
    count(Counted::HostConnectionOpened);
    // The address is the terminal's text: shown escaped.
    log()->info("[Lan service] Receive TcpConnInfo, ip: {0}, port: {1}, timeout sec: {2}",
                printableForLog(connection->target.ip), connection->target.port, connection->target.timeout.seconds());
    const bool connected = _connect(*connection);
    if (connected) {
        try {
            _relay(*connection);
        } catch (const std::exception& e) {
            log()->error("[Lan service] Client exception: {}", e.what());
        }
    }
    // Closed before deciding: terminal data that comes later fails and is
    // answered as for an ended connection.
    connection->peer->close();
    bool notice;
    {
        std::lock_guard<std::mutex> state(connection->mutex);
        // A failed connect gives both the -3 result and a close notice. A host that closes before
        // the terminal sent anything gives no notice unless data was lost. Any silenced connection
        // gives none.
        notice = !connection->silenced && (!connected || connection->closeNotice || connection->undelivered);
        connection->silenced = true;
    }
    // Gone from the map first: data the terminal sends from now on gets the
    // answer for an unknown id.
    _forget(connection);
    if (notice)
        _sendCloseNotice(connection->id);
    log()->info("[Lan service] Close client connection");
    count(Counted::HostConnectionClosed);
    std::lock_guard<std::mutex> guard(_mutex);
    // From here the thread is only returning. The next open, close or the destructor joins it.
    _ended.push_back(std::this_thread::get_id());
}

bool HostConnections::_connect(Connection& connection)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(connection.target.port);
    address.sin_addr.s_addr = inet_addr(connection.target.ip); // an invalid text gives the all-ones address
    const int descriptor = connection.peer->descriptor();
    int error = 0;
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            // The timeout is converted from seconds to milliseconds, e.g. 30 becomes 30000.
            const auto timeout = std::chrono::milliseconds(connection.target.timeout.seconds() * 1000);
            switch (connection.peer->waitConnected(timeout)) {
            case PeerSocket::Event::Closed:
                return false; // closed or replaced while connecting: nothing to report
            case PeerSocket::Event::TimedOut:
            case PeerSocket::Event::Interrupted: // nobody interrupts a connect
                error = ETIMEDOUT;
                break;
            case PeerSocket::Event::Readable: {
                socklen_t length = sizeof error;
                // Takes the connect outcome from the socket's pending error, where 0 means
                // connected.
                if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
                break;
            }
            }
        }
    }
    {
        std::lock_guard<std::mutex> state(connection.mutex);
        // A connection closed or replaced during the connect reports no result.
        if (connection.silenced)
            return false;
        connection.connected = error == 0;
        // A fresh connection has no close notice until the terminal sends data.
        connection.closeNotice = error != 0;
    }
    if (error != 0) {
        log()->error("[Lan service] Connection error: {}", std::strerror(error));
        count(Counted::HostConnectFailed);
        _reportResult(connection, kStatusFailed);
        return false;
    }
    _reportResult(connection, kStatusConnected);
    return true;
}

void HostConnections::_reportResult(Connection& connection, int status)
{
    auto result = statusMessage(connection.id, Proxy::PMT_CONNECTION_RESULT, status);
    std::string error;
    // A write result from Refused upward in the enum is logged with its text. The result does not
    // change what happens next.
    if (_link.write(result, &error) >= TerminalLink::Result::Refused)
        log()->error("Write to serial port exception: {}", error);
}

void HostConnections::_sendCloseNotice(uint64_t id)
{
    auto notice = statusMessage(id, Proxy::PMT_CONNECTION_CONTROL, kStatusClosed);
    std::string error;
    if (_link.write(notice, &error) >= TerminalLink::Result::Refused)
        log()->error("[Lan service] SerialPort write CLOSE CONNECTION error: {}", error);
}

// Returns 0 when the link's transport is not an open SerialPortTransport. Each relay reads it
// once, when it starts.
int HostConnections::_terminalProtocolType() const
{
    const auto current = _link.transport();
    auto* transport = dynamic_cast<LibMisc::SerialPortTransport*>(current.get());
    if (!transport || !transport->isOpen())
        return 0;
    const int type = transport->getProtocolType();
    log()->info("[Lan service] Using protocol: {}", type != 0 ? "NonBTP" : "BTP");
    return type;
}

// With the defaults, after each 6 chunks the relay waits 100 ms, and a close during that wait ends
// it. The packet number counts chunks forwarded since the connect, starting at 0.
void HostConnections::_relay(Connection& connection)
{
    log()->info("[Lan service] Receive...");
    const int protocolType = _terminalProtocolType();
    uint32_t packet = 0;
    int chunks = 0;
    std::vector<unsigned char> buffer;
    PeerSocket& peer = *connection.peer;
    for (;;) {
        if (chunks == _settings.chunksBeforePause) {
            chunks = 0;
            if (peer.wait(_settings.pause, false) == PeerSocket::Event::Closed)
                return;
        }
        // A host may stay silent as long as it likes: timeouts and interruptions only loop.
        const PeerSocket::Event event = peer.wait(kReadWait);
        if (event == PeerSocket::Event::Closed)
            return;
        if (event == PeerSocket::Event::TimedOut || event == PeerSocket::Event::Interrupted)
            continue;
        // Resized on each read, since the chunk size may change between reads.
        buffer.resize(_settings.chunkSize());
        const ssize_t received = peer.receive(buffer.data(), buffer.size());
        // Readiness with no data left to read is not an error.
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // 0 is the host's orderly close and a negative value an error; both end the relay.
        if (received <= 0) {
            log()->error("[Lan service] Receive client data error: {}", received);
            return;
        }
        ++chunks;
        count(Counted::BytesFromHosts, static_cast<uint64_t>(received));
        if (logger::Log::isHexDumpEnable())
            log()->info("[Lan service] Receive hex: {}", HexDump16ToString(buffer.data(), static_cast<size_t>(received)));
        if (!_forwardChunk(connection, protocolType, packet, buffer.data(), static_cast<size_t>(received))) {
            // The terminal would see the stream with a gap, the next chunk under this one's number.
            std::lock_guard<std::mutex> state(connection.mutex);
            connection.undelivered = true;
            return;
        }
        // Rises only for a forwarded chunk, so the numbers the terminal sees have no gaps.
        ++packet;
    }
}

// A protocol type other than 0 sends PMT_SEND_DATA_CONTROL with the numbered payload, and type 0
// sends PMT_SEND_DATA. Only Written counts as delivered.
bool HostConnections::_forwardChunk(Connection& connection, int protocolType, uint32_t packet,
                                    const unsigned char* chunk, size_t length)
{
    Proxy::DataProtokol message(connection.id,
                                protocolType != 0 ? Proxy::PMT_SEND_DATA_CONTROL : Proxy::PMT_SEND_DATA);
    message.setData(chunkPayload(protocolType, packet, chunk, length));
    std::string error;
    switch (_link.write(message, &error)) {
    case TerminalLink::Result::Written:
        return true;
    case TerminalLink::Result::NoTransport:
        log()->warn("[Lan service] SerialPort pointer is empty");
        return false;
    case TerminalLink::Result::Refused:
    case TerminalLink::Result::Failed:
        log()->error("[Lan service] Error: {}", error);
        return false;
    }
    return false;
}

} // namespace kiv_proxy
