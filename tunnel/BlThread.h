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

#include <netinet/in.h>

#include "LibMisc/AcceptLoop.h"
#include "LibMisc/PeerSocket.h"
#include "LibMisc/SocketIo.h"
#include "tunnel/ConnectionIDHolder.h"

namespace kiv_proxy {

class TerminalLink;

enum PendingActionType { ConnectionOk = 0, CloseConnection = 1 };

// How long a local tunnel client may hold one of the listener's places.
struct ListenerLimits {
    // An announced connection waits this long for the terminal's answer:
    // the plug-in's cancel request gives up after 10 s anyway.
    std::chrono::milliseconds pending{10000};
    // A client that sends nothing and is sent nothing for this long is closed.
    std::chrono::milliseconds idle{30000};
    // No client lasts longer from its announcement, however busy.
    std::chrono::milliseconds lifetime{300000};
};

// The local tunnel listener: every TCP client accepted here becomes one
// tunnel connection to the terminal, with an id from the registry. The
// accept thread queues new clients for the listener thread, which announces
// them, reads clients, drains what waits for them and changes the connection
// sets; the dispatcher reaches it through markConnectionOk, closeConnection
// (queued) and onSendData (queued on the client's socket, never waiting).
// At most 64 clients are held at once: a new one beyond them takes the place
// of the one idle longest (the terminal is told it closed), so a program that
// holds idle connections never locks the plug-in out. Only when every place
// is taken by clients not yet announced is a new one closed when accepted.
class BlThread {
public:
    // How long a client may leave terminal data unread before it is given up.
    static constexpr std::chrono::milliseconds kClientStallTimeout{1000};

    explicit BlThread(TerminalLink& link, ConnectionIDHolder& registry = ConnectionIDHolder::getManager(),
                      ListenerLimits limits = ListenerLimits{});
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
    using Clock = std::chrono::steady_clock;

    struct PendingClient {
        int descriptor;
        Clock::time_point announcedAt;
    };

    // An established client; the dispatcher marks its sends in lastByte.
    struct Client {
        Client(std::shared_ptr<PeerSocket> peer, Clock::time_point announcedAt)
            : socket(std::move(peer)), since(announcedAt), lastByte(Clock::now().time_since_epoch().count())
        {
        }
        Clock::time_point lastByteAt() const { return Clock::time_point(Clock::duration(lastByte.load())); }
        void markByte() { lastByte = Clock::now().time_since_epoch().count(); }

        const std::shared_ptr<PeerSocket> socket;
        const Clock::time_point since;
        std::atomic<Clock::rep> lastByte; // either way
    };

    void threadFunction();
    // Accept thread: queues a new client for the listener thread.
    void _queueAccepted(int descriptor, const sockaddr_in& peer);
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
    bool _serveClient(uint64_t id, Client& client, short revents, std::vector<unsigned char>& buffer);
    void _removeClient(uint64_t id);
    void _announce(uint64_t id, const std::vector<unsigned char>& request);
    // Closes the pending connections past their limit and the clients idle
    // or open too long, telling the terminal.
    void _closeExpired();
    // Makes the places owed to clients accepted beyond the cap.
    void _evictOwed();
    // Closes the client or pending connection idle longest; false when none.
    bool _evictIdlest();
    // Until the next limit of a pending connection or client, or a client's
    // queue stall; -1 (none) without any.
    int _pollTimeoutMs();
    int _takePending(uint64_t id);
    void _queueAction(PendingActionType type, uint64_t id);
    // Ends the listener thread's poll.
    void _wake();

    TerminalLink& _link;
    ConnectionIDHolder& _registry;
    const ListenerLimits _limits;

    std::atomic<bool> running{false};
    std::atomic<int> wakeDescriptor{-1};
    std::thread listenerThread;
    int portToConnect = 0;

    std::mutex mapsMutex;
    std::unordered_map<uint64_t, std::shared_ptr<Client>> clients;
    std::unordered_map<uint64_t, PendingClient> pending;

    std::mutex actionsMutex;
    std::deque<std::pair<PendingActionType, uint64_t>> actions;
    std::deque<int> accepted; // not yet announced
    size_t announcing = 0;    // taken from `accepted`, being announced
    size_t evictionsOwed = 0; // places `accepted` beyond the cap waits for

    AcceptLoop _acceptLoop; // last: its handler uses the members above
};

} // namespace kiv_proxy
