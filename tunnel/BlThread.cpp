/*
 * Runs the local tunnel listener: an accept loop hands each new TCP descriptor to _queueAccepted,
 * and one listener thread in _pollLoop announces it to the terminal, promotes or closes it as the
 * dispatcher's queued actions arrive, relays client bytes over the terminal link and enforces the
 * cap and the pending, idle and lifetime limits. mapsMutex guards the clients and pending maps;
 * actionsMutex guards the action queue, the accepted descriptors and the announcing and
 * evictionsOwed counts, and wherever both are held mapsMutex is taken first. Other threads queue
 * work and write the eventfd so the poll returns at once, while onSendData hands bytes to a
 * client's socket from the calling thread.
 */
#include "tunnel/BlThread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LibMisc/LocalPeer.h"
#include "LibMisc/ServiceCounters.h"
#include "link/TerminalLink.h"
#include "logging/Logger.h"
#include "serial/ISerialPortTrasport.h"
#include "tunnel/ListenerMessages.h"

namespace kiv_proxy {

namespace {

// Clients at once, established, pending or not yet announced; a new one
// beyond them takes the place of the one idle longest.
constexpr size_t kMaxClients = 64;
// One buffer serves every client in turn; a single receive takes at most this many bytes.
constexpr size_t kReceiveBufferSize = 64000;
// Used both for announcing a connection and for forwarding client data.
constexpr int kWriteAttempts = 3;
// With three attempts there are at most two pauses, so a failing announcement holds the listener
// thread for about 400 ms.
constexpr std::chrono::milliseconds kAnnounceRetryPause{200};
// Terminal data a client may leave unread; more ends it.
constexpr size_t kClientQueueBytes = 4 * 1024 * 1024;
// The status reported to the terminal for every close decided on this side: errors, evictions and
// expired limits.
constexpr int kStatusClosed = -3;
constexpr int kMaxPort = 65535;

// Dereferenced on every call, so the core logger must exist before any method here logs.
spdlog::logger& log() { return *logger::Log::s_CoreLogger; }

// The masked flags must match one case exactly: POLLHUP together with POLLERR, for example,
// matches none and yields "OtherReason".
const char* pollErrorText(short revents)
{
    switch (revents & (POLLHUP | POLLNVAL | POLLERR)) {
    case POLLHUP:
        return "POLLHUP";
    case POLLNVAL:
        return "POLLNVAL";
    case POLLERR:
        return "POLLERR";
    default:
        return "OtherReason";
    }
}

// A deadline already past gives 0, so poll returns at once; for example, 1.2 ms left becomes a 2
// ms timeout.
int millisecondsUntil(std::chrono::steady_clock::time_point when)
{
    const auto left = when - std::chrono::steady_clock::now();
    // Rounded up: waking before the deadline would only poll again at once.
    return static_cast<int>(
        std::max<std::chrono::milliseconds::rep>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

} // namespace

// The accept loop's handler runs on the accept thread and only forwards to _queueAccepted; nothing
// listens until run().
BlThread::BlThread(TerminalLink& link, ConnectionIDHolder& registry, ListenerLimits limits)
    : _link(link), _registry(registry), _limits(limits),
      _acceptLoop("[BlThread]", AcceptLoop::Clients::NonBlocking,
                  [this](int descriptor, const sockaddr_in& peer) { _queueAccepted(descriptor, peer); })
{
}

// stop() ends accepting and the loop first; the join guarantees the listener thread no longer
// touches the maps when their descriptors are closed below.
BlThread::~BlThread()
{
    stop();
    if (listenerThread.joinable())
        listenerThread.join();
    // The exchange leaves -1 behind, so any _wake that follows writes nothing.
    if (const int wake = wakeDescriptor.exchange(-1); wake >= 0)
        ::close(wake);
    for (auto& entry : clients)
        entry.second->socket->close();
    for (auto& entry : pending)
        ::close(entry.second.descriptor);
    for (const int descriptor : accepted)
        ::close(descriptor);
}

// The port text is checked before any socket is opened, so bad input throws with nothing to clean
// up.
void BlThread::run(const std::string& ip, int port, const std::string& portText)
{
    // std::stoi throws for text without a leading number and for values beyond int, and it stops
    // at the first non-digit, so "8080abc" is read as 8080.
    const int connectPort = std::stoi(portText);
    if (connectPort < 0 || connectPort > kMaxPort)
        throw std::out_of_range("port to connect out of range: " + portText);
    if (listenerThread.joinable())
        throw std::logic_error("BlThread::run called twice");
    portToConnect = connectPort;

    switch (_acceptLoop.open(ip, port)) {
    case AcceptLoop::OpenResult::Ok:
        break;
    case AcceptLoop::OpenResult::NoSocket:
        log().error("[BlThread]: Failed to create socket");
        return;
    case AcceptLoop::OpenResult::BadAddress:
    case AcceptLoop::OpenResult::NotBound:
        log().error("[BlThread]: Failed to bind socket");
        return;
    case AcceptLoop::OpenResult::NotListening:
        log().error("[BlThread]: Failed to listen on socket");
        return;
    }
    // Non-blocking, so the read after poll never waits; if it cannot be made, the already opened
    // accept loop is stopped again.
    wakeDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeDescriptor < 0) {
        log().error("[BlThread]: Failed to create the wake-up descriptor");
        _acceptLoop.stop();
        return;
    }
    // Set before the thread starts, or _pollLoop's while condition would end it at once.
    running = true;
    log().warn("[BlThread]: Start OK!");
    listenerThread = std::thread(&BlThread::threadFunction, this);
    // Accepting starts only once the listener thread exists to announce what gets queued.
    _acceptLoop.start();
}

// Clearing running and then waking makes a blocked poll return so the loop sees the flag; the join
// is left to the destructor.
void BlThread::stop()
{
    _acceptLoop.stop();
    running = false;
    _wake();
}

void BlThread::_wake()
{
    // Set in run() before the thread starts; closed only after it ended.
    if (wakeDescriptor >= 0)
        eventfd_write(wakeDescriptor, 1);
}

int BlThread::getPort() const { return _acceptLoop.port(); }

// Carried out by drainPendingActions at the start of the listener thread's next pass.
void BlThread::markConnectionOk(uint64_t id) { _queueAction(ConnectionOk, id); }

void BlThread::closeConnection(uint64_t id) { _queueAction(CloseConnection, id); }

// The wake comes after the lock is released, so the woken thread does not block on actionsMutex at
// once.
void BlThread::_queueAction(PendingActionType type, uint64_t id)
{
    {
        std::lock_guard<std::mutex> lock(actionsMutex);
        actions.emplace_back(type, id);
    }
    _wake();
}

// The shared_ptr copy taken under the lock keeps the client alive during the send, even if the
// listener thread erases it meanwhile.
void BlThread::onSendData(uint64_t id, const unsigned char* data, size_t length)
{
    std::shared_ptr<Client> client;
    {
        std::lock_guard<std::mutex> lock(mapsMutex);
        const auto it = clients.find(id);
        if (it != clients.end())
            client = it->second;
    }
    if (!client) {
        log().error("[BlThread]: onSendData. Founded Client is nullptr. ConnID: {0}", id);
        return;
    }
    // Terminal traffic also counts as activity, so a client that only receives is not closed as
    // idle.
    if (client->socket->send(data, length)) {
        client->markByte();
        return;
    }
    // The rest of the answer is lost: the client is ended rather than handed
    // a stream with a gap. The listener thread removes it and tells the terminal.
    log().error("[BlThread]: onSendData. SendBytes: {0}", -1);
    count(Counted::TunnelError);
    log().warn("[BlThread]: onSendData. Ending connection {0}", id);
}

void BlThread::threadFunction()
{
    try {
        _pollLoop();
    } catch (const std::exception& e) {
        log().error("[BlThread]: exception: {0}", e.what());
    }
}

// Each pass drains actions first, so confirmations and closes land before places are counted;
// evictions precede announcements so a queued client finds its place; the clients are then copied
// so poll runs without mapsMutex held.
void BlThread::_pollLoop()
{
    std::vector<unsigned char> buffer(kReceiveBufferSize);
    std::vector<pollfd> pollSet;
    // Holds shared_ptr copies, so a client erased during the pass stays valid until the next
    // clear.
    std::vector<std::pair<uint64_t, std::shared_ptr<Client>>> served;
    while (running) {
        drainPendingActions();
        _evictOwed();
        _announceAccepted();
        _closeExpired();
        served.clear();
        {
            std::lock_guard<std::mutex> lock(mapsMutex);
            served.assign(clients.begin(), clients.end());
        }
        // Slot 0 is always the wake descriptor; served[i] is polled in slot i + 1.
        pollSet.assign(1, pollfd{wakeDescriptor, POLLIN, 0});
        for (const auto& entry : served)
            pollSet.push_back(pollfd{entry.second->socket->descriptor(), entry.second->socket->pollEvents(), 0});
        // With no deadline the timeout is -1 and poll waits for a wake or a socket event; EINTR
        // starts the pass again, any other error ends the thread.
        if (poll(pollSet.data(), pollSet.size(), _pollTimeoutMs()) < 0) {
            if (errno == EINTR)
                continue;
            log().error("[BlThread]: PollError {0}: ", errno);
            return;
        }
        // Reading resets the eventfd counter, so several wakes since the last pass end just one
        // poll.
        if (pollSet[0].revents & POLLIN) {
            eventfd_t wakes;
            eventfd_read(wakeDescriptor, &wakes);
        }
        // Every client, ready or not: a stalled queue ends its client too.
        for (size_t i = 0; i < served.size(); ++i)
            _serveClient(served[i].first, *served[i].second, pollSet[i + 1].revents, buffer);
    }
}

// A TimedOut event leaves the client as it is, and a receive that forwards its bytes keeps it;
// every other path falls through to removal and reports the close to the terminal.
bool BlThread::_serveClient(uint64_t id, Client& client, short revents, std::vector<unsigned char>& buffer)
{
    PeerSocket& socket = *client.socket;
    const int fd = socket.descriptor();
    const PeerSocket::Event event = socket.onPolled(revents);
    if (event == PeerSocket::Event::TimedOut)
        return true;
    // Readable with an error flag set goes to the error branch, which logs which flag it was.
    if (event == PeerSocket::Event::Readable && !(revents & (POLLERR | POLLHUP | POLLNVAL))) {
        const ssize_t received = socket.receive(buffer.data(), buffer.size());
        if (received > 0) {
            client.markByte();
            log().info("[BlThread]: ReceivedData: {0} bytes. Fd: {1}. ConnectionID: {2}", received, fd, id);
            if (log().should_log(spdlog::level::debug))
                log().debug("[BlThread]: HexDump: {0}", HexDump16ToString(buffer.data(), static_cast<size_t>(received)));
            if (sendData2ComPort(id, buffer.data(), static_cast<size_t>(received)) == 0)
                return true;
            // Dropping the bytes would leave a gap in the client's stream.
            log().warn("[BlThread]: Data not delivered to the terminal, closing client. ConnectionID: {0}", id);
            count(Counted::TunnelError);
        } else {
            // Would-block and interrupted reads keep the client; 0 is an orderly close by the
            // peer, and any other error ends the client as well.
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return true;
            log().warn("[BlThread]: Client disconnected, fd={0}. recvBytes = {1}", fd, received);
        }
    } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        log().error("[BlThread]: Client socket. Reason: {0}, fd={1}", pollErrorText(revents), fd);
        count(Counted::TunnelError);
    }
    // The terminal would otherwise keep its side of the connection open.
    _removeClient(id);
    sendConnectionResult(id, kStatusClosed);
    return false;
}

// An id already gone, removed by eviction, expiry or the terminal, returns quietly, so no socket
// is closed twice.
void BlThread::_removeClient(uint64_t id)
{
    std::lock_guard<std::mutex> lock(mapsMutex);
    const auto it = clients.find(id);
    if (it == clients.end())
        return;
    log().warn("[BlThread]: Remove client. SocketHandler: {0}", it->second->socket->descriptor());
    it->second->socket->close();
    clients.erase(it);
}

// Counts established (clients and pending), announcing and queued clients. For example, 64
// established with 0 owed queues the new one and owes 1; with 64 established and 1 owed, 64 > 1
// queues it again. With 0 established, every place is held by unannounced clients and the newcomer
// is refused.
void BlThread::_queueAccepted(int descriptor, const sockaddr_in& peer)
{
    {
        std::lock_guard<std::mutex> maps(mapsMutex);
        std::lock_guard<std::mutex> lock(actionsMutex);
        const size_t established = clients.size() + pending.size();
        if (established + announcing + accepted.size() < kMaxClients) {
            accepted.push_back(descriptor);
            // -1 marks the hand-off: the queue now owns the descriptor.
            descriptor = -1;
        } else if (established > evictionsOwed) {
            // The listener thread makes the place before it announces this one.
            accepted.push_back(descriptor);
            descriptor = -1;
            ++evictionsOwed;
        }
    }
    if (descriptor >= 0) {
        logRefusedPeer("[BlThread]", peer, "Too many clients (" + std::to_string(kMaxClients) + ")");
        count(Counted::TunnelError);
        ::close(descriptor);
        return;
    }
    _wake();
}

// The debt is taken and zeroed under actionsMutex; any part left when no client remains to evict
// is dropped rather than put back.
void BlThread::_evictOwed()
{
    size_t owed = 0;
    {
        std::lock_guard<std::mutex> lock(actionsMutex);
        std::swap(owed, evictionsOwed);
    }
    // One that ended meanwhile made its place already.
    while (owed > 0 && _evictIdlest())
        --owed;
}

// Established clients are ranked by their last byte and pending ones by announcement time; the
// victim is erased under the lock but closed and reported only after it is released.
bool BlThread::_evictIdlest()
{
    uint64_t id = 0;
    std::shared_ptr<Client> client;
    int pendingDescriptor = -1;
    {
        std::lock_guard<std::mutex> lock(mapsMutex);
        auto idleSince = Clock::time_point::max();
        for (const auto& entry : clients) {
            if (entry.second->lastByteAt() < idleSince) {
                idleSince = entry.second->lastByteAt();
                id = entry.first;
                client = entry.second;
            }
        }
        for (const auto& entry : pending) {
            if (entry.second.announcedAt < idleSince) {
                idleSince = entry.second.announcedAt;
                id = entry.first;
                client.reset();
                pendingDescriptor = entry.second.descriptor;
            }
        }
        // Still max only when neither map held an entry.
        if (idleSince == Clock::time_point::max())
            return false;
        if (client) {
            clients.erase(id);
        } else {
            pending.erase(id);
        }
    }
    log().warn("[BlThread]: {0} clients, closing the one idle longest for a new one. ID: {1}", kMaxClients, id);
    count(Counted::TunnelError);
    if (client)
        client->socket->close();
    else
        ::close(pendingDescriptor);
    sendConnectionResult(id, kStatusClosed);
    return true;
}

// The whole queue is moved out, and announcing keeps it counted for _queueAccepted while the lock
// is free; each entry leaves that count either here on failure or in _onAccepted once pending.
void BlThread::_announceAccepted()
{
    std::deque<int> queued;
    {
        std::lock_guard<std::mutex> lock(actionsMutex);
        queued.swap(accepted);
        announcing = queued.size();
    }
    for (const int descriptor : queued) {
        if (_onAccepted(UniqueDescriptor(descriptor)))
            continue;
        // Closed: until now it counted as announcing.
        std::lock_guard<std::mutex> lock(actionsMutex);
        --announcing;
    }
}

// The connection id is generated and registered before the request is packed.
bool BlThread::_onAccepted(UniqueDescriptor client)
{
    // No line, or one closed while the terminal is looked for.
    if (const auto line = _link.transport(); !line || !line->isOpen()) {
        log().warn("[BlThread]: Serial port is not ready, rejecting incoming connection");
        count(Counted::TunnelError);
        return false;
    }
    log().info("[BlThread]: New client accepted: {0}", client.get());
    count(Counted::TunnelConnection);

    const uint64_t id = _registry.generateConnectionId();
    log().warn("[BlThread]: Generate ConnectionID: {0}", id);
    _registry.addListenerId(id);

    log().warn("[BlThread]: Creating!~! Command Protocol");
    std::vector<unsigned char> request;
    try {
        request = packConnectionRequest(id, portToConnect);
    } catch (const std::exception&) {
        log().error("[BlThread]: Error to pack. Close connection");
        count(Counted::TunnelError);
        return false;
    }
    log().warn("[BlThread]: Created Command Protocol");

    {
        // Pending and no longer announcing in one step: counted twice, it
        // would take a place from the next client.
        std::lock_guard<std::mutex> maps(mapsMutex);
        std::lock_guard<std::mutex> actions(actionsMutex);
        // release() gives the descriptor to the pending map; the pending timer starts here, so
        // announcement retries count against it.
        pending[id] = PendingClient{client.release(), std::chrono::steady_clock::now()};
        --announcing;
    }
    log().warn("[BlThread]: Send 2 ComPort");
    // Written with no lock held, since retries sleep between attempts.
    _announce(id, request);
    return true;
}

// Written ends it; Failed ends it but keeps the connection pending; NoTransport and Refused are
// retried up to three times. After the last failure the pending entry is closed without a result
// to the terminal, and nothing is closed if it already left pending meanwhile.
void BlThread::_announce(uint64_t id, const std::vector<unsigned char>& request)
{
    for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
        std::string error;
        switch (_link.write(request, &error)) {
        case TerminalLink::Result::Written:
            log().warn("[BlThread]: Success write to ComPort {0}: bytes", request.size());
            return;
        case TerminalLink::Result::Failed:
            // Whether the terminal got the request is unknown: the connection
            // stays pending until it answers or the pending time-out ends it.
            log().error("[BlThread]: OnAccept Error to send2ComPort {0}", error);
            return;
        case TerminalLink::Result::NoTransport:
        case TerminalLink::Result::Refused:
            log().error("[BlThread]: [!] ErrorWrite to ComPort {0}: bytes", error.empty() ? "no transport" : error);
            break;
        }
        if (attempt < kWriteAttempts)
            std::this_thread::sleep_for(kAnnounceRetryPause);
    }
    log().warn("[BlThread]: [!] No add to clients. Due to error write to ComPort");
    count(Counted::TunnelError);
    if (const int descriptor = _takePending(id); descriptor >= 0)
        ::close(descriptor);
}

// The queue is swapped out so the handlers run without actionsMutex, leaving the dispatcher free
// to queue more.
void BlThread::drainPendingActions()
{
    std::deque<std::pair<PendingActionType, uint64_t>> queued;
    {
        std::lock_guard<std::mutex> lock(actionsMutex);
        queued.swap(actions);
    }
    for (const auto& [type, id] : queued) {
        switch (type) {
        case ConnectionOk:
            doMarkConnectionOk(id);
            break;
        case CloseConnection:
            doCloseConnection(id);
            break;
        }
    }
}

// The id may already be gone through expiry or eviction, and is then only logged; otherwise the
// client's lifetime counts from its announcement, its socket queues at most 4 MiB, and the
// callback lets the socket wake the loop.
void BlThread::doMarkConnectionOk(uint64_t id)
{
    std::lock_guard<std::mutex> lock(mapsMutex);
    const auto it = pending.find(id);
    if (it == pending.end()) {
        log().error("[BlThread]: [!] Possible Connection not found. {0}", id);
        return;
    }
    clients[id] = std::make_shared<Client>(
        std::make_shared<PeerSocket>(it->second.descriptor, "[BlThread]: client " + std::to_string(id),
                                     PeerSocket::Limits{kClientQueueBytes, kClientStallTimeout}, [this] { _wake(); }),
        it->second.announcedAt);
    pending.erase(it);
}

// The terminal asked for this close, so no result is sent back to it.
void BlThread::doCloseConnection(uint64_t id)
{
    {
        std::lock_guard<std::mutex> lock(mapsMutex);
        const auto it = clients.find(id);
        if (it != clients.end()) {
            log().info("[BlThread]: Close Connection. ID: {0}", id);
            it->second->socket->close();
            clients.erase(it);
            return;
        }
    }
    // A refusal of a connection still waiting for its answer.
    if (const int descriptor = _takePending(id); descriptor >= 0) {
        log().info("[BlThread]: Close Connection. ID: {0}", id);
        ::close(descriptor);
        return;
    }
    log().warn("[BlThread]: [?] Close Connection. No Client ID: {0}", id);
}

// Entries are collected and erased under the lock, closed and reported after it. Lifetime is
// checked before idleness, so with the default limits a client announced 300 s ago and silent for
// 40 s is closed as old.
void BlThread::_closeExpired()
{
    const auto now = Clock::now();
    std::vector<std::pair<uint64_t, int>> expired;
    std::vector<std::pair<uint64_t, std::shared_ptr<Client>>> idle, old;
    {
        std::lock_guard<std::mutex> lock(mapsMutex);
        for (auto it = pending.begin(); it != pending.end();) {
            if (now - it->second.announcedAt < _limits.pending) {
                ++it;
                continue;
            }
            expired.emplace_back(it->first, it->second.descriptor);
            it = pending.erase(it);
        }
        for (auto it = clients.begin(); it != clients.end();) {
            if (now - it->second->since >= _limits.lifetime)
                old.emplace_back(*it);
            else if (now - it->second->lastByteAt() >= _limits.idle)
                idle.emplace_back(*it);
            else {
                ++it;
                continue;
            }
            it = clients.erase(it);
        }
    }
    for (const auto& [id, descriptor] : expired) {
        log().warn("[BlThread]: No answer from the terminal, closing pending connection. ID: {0}", id);
        count(Counted::TunnelError);
        ::close(descriptor);
        sendConnectionResult(id, kStatusClosed);
    }
    // Milliseconds to seconds for the logs: 30000 becomes 30.
    const auto seconds = [](std::chrono::milliseconds limit) { return limit.count() / 1000.0; };
    for (const auto& [id, client] : idle) {
        log().warn("[BlThread]: No byte either way for {0} s, closing client. ID: {1}", seconds(_limits.idle), id);
        count(Counted::TunnelError);
        client->socket->close();
        sendConnectionResult(id, kStatusClosed);
    }
    for (const auto& [id, client] : old) {
        log().warn("[BlThread]: Client open for {0} s, closing it. ID: {1}", seconds(_limits.lifetime), id);
        count(Counted::TunnelError);
        client->socket->close();
        sendConnectionResult(id, kStatusClosed);
    }
}

// The nearest deadline of any kind: for example, with a single connection announced 4 s ago and a
// 10 s pending limit, about 6000 ms.
int BlThread::_pollTimeoutMs()
{
    auto wakeAt = Clock::time_point::max();
    std::lock_guard<std::mutex> lock(mapsMutex);
    for (const auto& entry : pending)
        wakeAt = std::min(wakeAt, entry.second.announcedAt + _limits.pending);
    for (const auto& entry : clients) {
        const Client& client = *entry.second;
        wakeAt = std::min({wakeAt, client.socket->stallDeadline(), client.lastByteAt() + _limits.idle,
                           client.since + _limits.lifetime});
    }
    return wakeAt == Clock::time_point::max() ? -1 : millisecondsUntil(wakeAt);
}

// The caller owns the returned descriptor; -1 when the id is not pending.
int BlThread::_takePending(uint64_t id)
{
    std::lock_guard<std::mutex> lock(mapsMutex);
    const auto it = pending.find(id);
    if (it == pending.end())
        return -1;
    const int descriptor = it->second.descriptor;
    pending.erase(it);
    return descriptor;
}

// Packed once; a missing transport returns -1 at once, while refused or failed writes are retried
// immediately, up to three times, and then give -3.
int BlThread::sendData2ComPort(uint64_t id, const unsigned char* data, size_t length)
{
    std::vector<unsigned char> message;
    try {
        message = packClientData(id, data, length);
    } catch (const std::exception& e) {
        log().error("[BlThread]: exception: {0}", e.what());
        return -3;
    }
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        std::string error;
        switch (_link.write(message, &error)) {
        case TerminalLink::Result::Written:
            return 0;
        case TerminalLink::Result::NoTransport:
            return -1;
        case TerminalLink::Result::Refused:
        case TerminalLink::Result::Failed:
            log().error("[BlThread]: write error: {0}", error);
            break;
        }
    }
    return -3;
}

// Refused and any result declared after it are logged; exceptions from packing or writing are
// caught, so a failed report never ends the listener thread.
void BlThread::sendConnectionResult(uint64_t id, int status)
{
    std::string error;
    try {
        if (_link.write(packConnectionResult(id, status), &error) >= TerminalLink::Result::Refused)
            log().error("[BlThread]: exception: {0}", error);
    } catch (const std::exception& e) {
        log().error("[BlThread]: exception: {0}", e.what());
    }
}

} // namespace kiv_proxy
