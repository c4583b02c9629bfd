#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv_proxy {

// A listening socket (TCP, or one made elsewhere) and the threads that accept
// on it: one, or with startServing one more than the connections served at
// once, each serving what it accepted. The loop ends only when stopped: a
// failed accept is logged and, after a short pause, tried again, so a
// passing shortage of descriptors never closes the port.
class AcceptLoop {
public:
    // Gets every accepted connection and owns its descriptor from the call
    // on: it closes it on every path, its own failures included. What it
    // throws is logged and the loop goes on. The loop holds a duplicate of the
    // descriptor for the length of the call (see stop()), so the peer sees
    // the close of a connection ended within the call only once it returns.
    using Handler = std::function<void(int descriptor, const sockaddr_in& peer)>;
    // Gets a connection that startServing does not serve: at its limit
    // (`noThread` empty), or when no thread could be added to accept while
    // it was served (`noThread` says why). Owns the descriptor as above.
    using Overflow = std::function<void(int descriptor, const std::optional<std::string>& noThread)>;

    // How accepted connections come to the handler (close-on-exec always).
    enum class Clients { Blocking, NonBlocking };
    // The step of open() that failed; errno tells why.
    enum class OpenResult { Ok, NoSocket, BadAddress, NotBound, NotListening };

    // `logName` begins the loop's log lines, e.g. "[UdpVpn]".
    AcceptLoop(std::string logName, Clients clients, Handler handler);
    ~AcceptLoop();
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    // Listens on address:port (dotted IPv4; port 0 picks a free one).
    OpenResult open(const std::string& address, int port);
    // Accepts on `listener`, a listening socket made elsewhere (a Unix-domain
    // one, say), which it owns from the call on; `peer` is then all zeros.
    OpenResult adopt(int listener);
    // Starts accepting after a successful open(), on one thread that passes
    // each connection to the handler; std::system_error when the thread
    // cannot be created.
    void start();
    // As start, but up to `limit` connections are served at once, each by
    // the handler on the thread that accepted it, so none waits for a
    // hand-over; a thread whose connection ended accepts again. One thread
    // more keeps accepting (the kernel wakes one waiting thread per
    // connection) and passes what it cannot serve to `overflow`.
    void startServing(size_t limit, Overflow overflow);
    // Ends the loop: accepts no more, shuts down (both ways) every connection
    // whose handler or overflow call is in progress so that a call waiting on
    // its peer ends, waits for its threads and closes the listener. A
    // connection the handler passed on and returned from is not touched.
    // Not from the handler.
    void stop();
    // The TCP port listened on; -1 before open() or adopt() succeeded, for a
    // Unix-domain listener, and after stop().
    int port() const { return _port.load(); }

private:
    // Needs _threadsLock; std::system_error when no thread can wait.
    void _startThreadLocked();
    void _run(int events);
    // False (errno set) when accept failed, or when no descriptor was left
    // to watch the connection (then closed).
    bool _acceptOne();
    // Passes an accepted connection to the handler or the overflow.
    void _pass(int descriptor, const sockaddr_in& peer);
    // The loop's own descriptor of the connection, for stop() to shut it down
    // while it is passed: the handler may close its own at any time, and its
    // number may then be reused at once. -1 (errno set) when none is left.
    int _watch(int descriptor);
    void _unwatch(int watched);
    // True when this thread serves the connection itself (a thread is added
    // when no other is left accepting); false at the limit, or with
    // `noThread` set when none could be added.
    bool _takeTurn(std::optional<std::string>& noThread);
    void _endTurn();
    template <class Call>
    void _call(Call call) const;
    void _report(int error) const;
    // Waits out a failure; false when stop() came meanwhile.
    bool _pause() const;

    const std::string _logName;
    const Clients _clients;
    const Handler _handler;
    Overflow _overflow; // empty: every connection goes to the handler
    size_t _limit = 0; // connections served at once beside accepting
    int _listener = -1;
    int _wake = -1; // eventfd: written once by stop()
    std::atomic<int> _port{-1};
    std::mutex _threadsLock;
    std::vector<std::thread> _threads;
    size_t _serving = 0;   // threads in a handler call of their own
    size_t _accepting = 0; // threads waiting for a connection
    std::vector<int> _watched; // see _watch
    bool _stopping = false;
};

} // namespace kiv_proxy
