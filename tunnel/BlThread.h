#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "LibMisc/AcceptLoop.h"
#include "LibMisc/PeerSocket.h"
#include "LibMisc/SocketIo.h"
#include "tunnel/ConnectionIDHolder.h"

namespace kiv_proxy {

class TerminalLink;

enum PendingActionType { ConnectionOk = 0, CloseConnection = 1 };

// The local tunnel listener: every TCP client accepted here becomes one
// tunnel connection to the terminal, with an id from the registry. The
// accept thread queues new clients for the listener thread, which announces
// them, reads clients, drains what waits for them and changes the connection
// sets; the dispatcher reaches it through markConnectionOk, closeConnection
// (queued) and onSendData (queued on the client's socket, never waiting).
// At most 64 clients are held at once; more are closed when accepted.
class BlThread {
public:
    // How long an announced connection may wait for the terminal's answer.
    static constexpr std::chrono::milliseconds kPendingTimeout{30000};
    // How long a client may leave terminal data unread before it is given up.
    static constexpr std::chrono::milliseconds kClientStallTimeout{1000};

    explicit BlThread(TerminalLink& link, ConnectionIDHolder& registry = ConnectionIDHolder::getManager(),
                      std::chrono::milliseconds pendingTimeout = kPendingTimeout);
    // Stops the listener thread, waits for it and closes every socket.
    ~BlThread();
    BlThread(const BlThread&) = delete;
    BlThread& operator=(const BlThread&) = delete;

    // Listens on ip:port and starts the listener thread. `portToConnect` is the
    // port announced to the terminal; std::invalid_argument or
    // std::out_of_range when it is not a port number, before any socket exists.
    // Socket failures are logged and leave the listener without a thread.
    void run(const std::string& ip, int port, const std::string& portToConnect);
    // Accepting and the loop end at once.
    void stop();
    // The port the listener is bound to, -1 before a successful run.
    int getPort() const;

    // The terminal confirmed / closed connection `id`; any thread, takes
    // effect on the listener thread, which is woken for it.
    void markConnectionOk(uint64_t id);
    void closeConnection(uint64_t id);
    // Terminal data for `id`'s client; a client that cannot take it is ended.
    void onSendData(uint64_t id, const unsigned char* data, size_t length);

private:
    struct PendingClient {
        int descriptor;
        std::chrono::steady_clock::time_point announcedAt;
    };

    void threadFunction();
    // Accept thread: queues a new client for the listener thread.
    void _queueAccepted(int descriptor);
    void _announceAccepted();
    // True once the client is pending (no longer counted as announcing).
    bool _onAccepted(UniqueDescriptor client);
    void drainPendingActions();
    void doMarkConnectionOk(uint64_t id);
    void doCloseConnection(uint64_t id);
    // 0 when written; -1 without a transport, -3 when every attempt failed.
    int sendData2ComPort(uint64_t id, const unsigned char* data, size_t length);
    void sendConnectionResult(uint64_t id, int status);

    void _pollLoop();
    // Serves one client after the poll; false when it was removed.
    bool _serveClient(uint64_t id, const std::shared_ptr<PeerSocket>& client, short revents,
                      std::vector<unsigned char>& buffer);
    void _removeClient(uint64_t id);
    void _announce(uint64_t id, const std::vector<unsigned char>& request);
    void _closeExpiredPending();
    // Until the oldest pending connection expires or a client's queue
    // stalls; -1 (none) without either.
    int _pollTimeoutMs();
    int _takePending(uint64_t id);
    void _queueAction(PendingActionType type, uint64_t id);
    // Ends the listener thread's poll.
    void _wake();

    TerminalLink& _link;
    ConnectionIDHolder& _registry;
    const std::chrono::milliseconds _pendingTimeout;

    std::atomic<bool> running{false};
    std::atomic<int> wakeDescriptor{-1};
    std::thread listenerThread;
    int portToConnect = 0;

    std::mutex mapsMutex;
    std::unordered_map<uint64_t, std::shared_ptr<PeerSocket>> clients;
    std::unordered_map<uint64_t, PendingClient> pending;

    std::mutex actionsMutex;
    std::deque<std::pair<PendingActionType, uint64_t>> actions;
    std::deque<int> accepted; // not yet announced
    size_t announcing = 0;    // taken from `accepted`, being announced

    AcceptLoop _acceptLoop; // last: its handler uses the members above
};

} // namespace kiv_proxy
