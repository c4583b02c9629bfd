#pragma once

#include <atomic>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <thread>

namespace kiv_proxy {

// A listening socket (TCP, or one made elsewhere) and the thread that accepts on it. The loop ends
// only when stopped: a failed accept is logged and, after a short pause,
// tried again, so a passing shortage of descriptors never closes the port.
class AcceptLoop {
public:
    // Gets every accepted connection and owns its descriptor from the call
    // on: it closes it on every path, its own failures included. What it
    // throws is logged and the loop goes on.
    using Handler = std::function<void(int descriptor, const sockaddr_in& peer)>;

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
    // Starts accepting after a successful open(); std::system_error when
    // the thread cannot be created.
    void start();
    // Ends the loop at once (a handler call in progress finishes first),
    // waits for its thread and closes the listener. Not from the handler.
    void stop();
    // The port listened on; -1 before open() succeeded and after stop().
    int port() const { return _port.load(); }

private:
    void _run();
    // False (errno set) when accept failed.
    bool _acceptOne();
    void _report(int error) const;
    // Waits out a failure; false when stop() came meanwhile.
    bool _pause() const;

    const std::string _logName;
    const Clients _clients;
    const Handler _handler;
    int _listener = -1;
    int _wake = -1; // eventfd: written once by stop()
    std::atomic<int> _port{-1};
    std::thread _thread;
};

} // namespace kiv_proxy
