/*
 * Runs a listening socket and the threads that accept on it. open() or adopt() sets the listener
 * and a wake eventfd, then start() or startServing() launches threads. Each thread waits in its
 * own epoll instance on both descriptors and passes each accepted connection to the handler or the
 * overflow. stop() writes the eventfd, shuts down the duplicates of connections still being
 * passed, joins the threads and then closes both descriptors. _threadsLock guards the thread list,
 * the _serving and _accepting counts, the watched duplicates and _stopping.
 */
#include "LibMisc/AcceptLoop.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "LibMisc/SocketIo.h"
#include "logging/Logger.h"

namespace kiv_proxy {

namespace {

constexpr int kBacklog = 128;
// A shortage leaves the connection pending and the listener readable: without
// a pause the loop would spin until the shortage ends.
constexpr auto kFailurePause = std::chrono::milliseconds(100);

using logger::log;

// A TCP listener's port; -1 for a Unix-domain one.
int boundPort(int descriptor)
{
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    // A failed getsockname also yields -1.
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) < 0)
        return -1;
    if (local.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    return -1;
}

// Failures that concern one connection or none: the next poll decides.
bool goesOn(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED; }

} // namespace

AcceptLoop::AcceptLoop(std::string logName, Clients clients, Handler handler)
    : _logName(std::move(logName)), _clients(clients), _handler(std::move(handler))
{
}

AcceptLoop::~AcceptLoop() { stop(); }

AcceptLoop::OpenResult AcceptLoop::open(const std::string& address, int port)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton returns 1 only for valid dotted IPv4 text; errno is set so that every failure
    // result leaves errno explaining it.
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        errno = EINVAL;
        return OpenResult::BadAddress;
    }
    UniqueDescriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    // SO_REUSEADDR lets the port be bound again while earlier connections on it linger in
    // TIME_WAIT.
    if (listener.get() < 0 || setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        return OpenResult::NoSocket;
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) < 0)
        return OpenResult::NotBound;
    if (listen(listener.get(), kBacklog) < 0)
        return OpenResult::NotListening;
    return adopt(listener.release());
}

AcceptLoop::OpenResult AcceptLoop::adopt(int listener)
{
    UniqueDescriptor owned(listener);
    // _listener and _wake are set only once both descriptors exist, so a failed adopt leaves the
    // loop's fields unchanged.
    UniqueDescriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0)
        return OpenResult::NoSocket;
    _listener = owned.release();
    _wake = wake.release();
    _port = boundPort(_listener);
    return OpenResult::Ok;
}

void AcceptLoop::start() { startServing(0, nullptr); }

void AcceptLoop::startServing(size_t limit, Overflow overflow)
{
    std::lock_guard<std::mutex> guard(_threadsLock);
    // Only one start per listener: a second call, or a call without open/adopt, throws.
    if (_listener < 0 || !_threads.empty())
        throw std::logic_error("AcceptLoop started without a listener or twice");
    _limit = limit;
    _overflow = std::move(overflow);
    // A thread that lost the race for a connection must not block in accept.
    const int flags = fcntl(_listener, F_GETFL);
    if (flags < 0 || fcntl(_listener, F_SETFL, flags | O_NONBLOCK) < 0)
        throw std::system_error(errno, std::generic_category(), "fcntl");
    _startThreadLocked();
}

void AcceptLoop::_startThreadLocked()
{
    // Each thread gets its own epoll instance; _run takes ownership of its descriptor.
    UniqueDescriptor events(epoll_create1(EPOLL_CLOEXEC));
    if (events.get() < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    // Exclusive: a connection wakes one waiting thread, not every one; stop() wakes all.
    epoll_event listener{};
    listener.events = EPOLLIN | EPOLLEXCLUSIVE;
    listener.data.fd = _listener;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = _wake;
    if (epoll_ctl(events.get(), EPOLL_CTL_ADD, _listener, &listener) < 0 ||
        epoll_ctl(events.get(), EPOLL_CTL_ADD, _wake, &wake) < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    // Reserving first means a reallocation failure happens before the std::thread exists, so a
    // joinable thread is never destroyed by a throwing emplace_back; the epoll descriptor is
    // released only once the thread holds it.
    _threads.reserve(_threads.size() + 1);
    _threads.emplace_back(&AcceptLoop::_run, this, events.get());
    events.release();
    ++_accepting;
}

void AcceptLoop::stop()
{
    // The eventfd is never read, so it stays readable and wakes every thread's epoll instance,
    // including one added before _stopping is set below.
    if (_wake >= 0)
        eventfd_write(_wake, 1);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(_threadsLock);
        _stopping = true;
        // Joining happens outside the lock because ending threads take _threadsLock in _unwatch
        // and _endTurn.
        threads.swap(_threads);
        for (const int watched : _watched)
            shutdown(watched, SHUT_RDWR);
    }
    for (auto& thread : threads)
        thread.join();
    // Closed only after the join, so no thread still waits on them; a second call, as from the
    // destructor, finds -1 and no threads.
    for (int* descriptor : {&_listener, &_wake}) {
        if (*descriptor >= 0)
            close(*descriptor);
        *descriptor = -1;
    }
    _port = -1;
}

void AcceptLoop::_run(int events)
{
    const UniqueDescriptor owned(events);
    int reported = 0; // the failure last logged, until an accept succeeds
    for (;;) {
        // Two slots, one for each registered descriptor.
        epoll_event ready[2];
        const int count = epoll_wait(events, ready, 2, -1);
        int error = 0;
        if (count < 0) {
            error = errno;
        } else if (std::any_of(ready, ready + count, [this](const epoll_event& e) { return e.data.fd == _wake; })) {
            return;
        } else if (_acceptOne()) {
            reported = 0;
            continue;
        } else {
            error = errno;
        }
        // These errors are retried at once, without logging or a pause.
        if (goesOn(error))
            continue;
        // Only a change of error is logged: EMFILE repeated on every 100 ms retry is logged once,
        // until an accept succeeds and resets reported.
        if (error != reported)
            _report(error);
        reported = error;
        if (!_pause())
            return;
    }
}

bool AcceptLoop::_acceptOne()
{
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const int flags = SOCK_CLOEXEC | (_clients == Clients::NonBlocking ? SOCK_NONBLOCK : 0);
    const int descriptor = accept4(_listener, reinterpret_cast<sockaddr*>(&peer), &length, flags);
    // A Unix-domain peer (adopt) leaves a non-IPv4 family, so the peer is zeroed as the header
    // promises.
    if (peer.sin_family != AF_INET)
        peer = {};
    if (descriptor < 0)
        return false;
    const int watched = _watch(descriptor);
    if (watched < 0) {
        const int error = errno;
        close(descriptor);
        errno = error;
        return false;
    }
    _pass(descriptor, peer);
    // Removed only after the call returns, so stop can shut the connection down for the whole
    // call.
    _unwatch(watched);
    return true;
}

void AcceptLoop::_pass(int descriptor, const sockaddr_in& peer)
{
    // Without an overflow (start()), this thread serves every connection itself and none is added,
    // so nothing accepts during the call.
    if (!_overflow) {
        _call([&] { _handler(descriptor, peer); });
        return;
    }
    std::optional<std::string> noThread;
    if (!_takeTurn(noThread)) {
        _call([&] { _overflow(descriptor, noThread); });
        return;
    }
    _call([&] { _handler(descriptor, peer); });
    // The thread counts as accepting again once its own connection is done.
    _endTurn();
}

int AcceptLoop::_watch(int descriptor)
{
    const int watched = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (watched < 0)
        return -1;
    std::lock_guard<std::mutex> guard(_threadsLock);
    _watched.push_back(watched);
    if (_stopping) // after stop()'s sweep
        shutdown(watched, SHUT_RDWR);
    return watched;
}

void AcceptLoop::_unwatch(int watched)
{
    {
        std::lock_guard<std::mutex> guard(_threadsLock);
        // The duplicate is always in the list: only _watch adds it, and each one is removed once.
        _watched.erase(std::find(_watched.begin(), _watched.end(), watched));
    }
    close(watched);
}

bool AcceptLoop::_takeTurn(std::optional<std::string>& noThread)
{
    std::lock_guard<std::mutex> guard(_threadsLock);
    // At the limit the connection goes to the overflow on this accepting thread.
    if (_serving >= _limit)
        return false;
    // This thread is the last one waiting, so another is added before it serves. With limit 2:
    // first connection adds a thread (serving 1, accepting 1), second adds another (serving 2,
    // accepting 1), third goes to the overflow; at most limit+1 threads exist.
    if (_accepting == 1 && !_stopping) {
        // The port must stay answered while this thread serves.
        try {
            _startThreadLocked();
        } catch (const std::exception& e) {
            // The overflow receives the reason and the connection.
            noThread = e.what();
            return false;
        }
    }
    ++_serving;
    --_accepting;
    return true;
}

void AcceptLoop::_endTurn()
{
    std::lock_guard<std::mutex> guard(_threadsLock);
    --_serving;
    ++_accepting;
}

template <class Call>
void AcceptLoop::_call(Call call) const
{
    try {
        call();
    } catch (const std::exception& e) {
        log()->error("{}: connection not served: {}", _logName, e.what());
    } catch (...) {
        log()->error("{}: connection not served", _logName);
    }
}

void AcceptLoop::_report(int error) const
{
    const std::string text = std::system_category().message(error);
    const std::string where = port() >= 0 ? " (port " + std::to_string(port()) + ")" : std::string();
    // A resource shortage is logged as a warning, anything else as an error.
    if (isResourceShortage(error))
        log()->warn("{}: accept() failed: {}{}", _logName, text, where);
    else
        log()->error("{}: accept() failed: {}{}", _logName, text, where);
}

// Sleeps on the wake eventfd rather than a plain timer, so stop ends the pause early.
bool AcceptLoop::_pause() const { return waitForEvents(_wake, POLLIN, kFailurePause) != WaitResult::Ready; }

} // namespace kiv_proxy
