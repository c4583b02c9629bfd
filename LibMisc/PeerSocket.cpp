/*
 * Lets one owner thread wait on and read from a socket while any thread sends to it. send writes
 * directly when nothing is queued; otherwise it appends the bytes to a queue bounded by a byte
 * limit and wakes the owner, through an eventfd or the owner's own callback. The owner then drains
 * the queue on POLLOUT, either in wait or in onPolled after its own poll. An overflow, a stall
 * past the limit, or a failed send or poll goes through _failLocked, which logs the reason, drops
 * the queue and shuts the socket down. The queue changes only under _mutex, and atomic flags let
 * the owner check state without the lock while nothing is queued.
 */
#include "LibMisc/PeerSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "LibMisc/SocketIo.h"
#include "logging/Logger.h"

namespace kiv_proxy {

namespace {

void logWarning(const std::string& name, const std::string& reason)
{
    if (const auto& log = logger::Log::s_CoreLogger)
        log->warn("{}: {}, closing", name, reason);
}

// An accepted socket often is already.
void makeNonBlocking(int descriptor)
{
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

std::shared_ptr<PeerSocket::WakeEvent> PeerSocket::WakeEvent::make()
{
    const int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (descriptor < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    return std::make_shared<WakeEvent>(descriptor);
}

PeerSocket::WakeEvent::~WakeEvent() { ::close(_descriptor); }

PeerSocket::PeerSocket(int descriptor, std::string name, Limits limits)
    : _descriptor(descriptor), _name(std::move(name)), _limits(limits)
{
    // If the eventfd cannot be made, the descriptor this object took is closed before rethrowing,
    // because the destructor of a partly built object never runs.
    try {
        _wakeEvent = WakeEvent::make();
    } catch (...) {
        ::close(_descriptor);
        throw;
    }
    _wakeDescriptor = _wakeEvent->descriptor();
    makeNonBlocking(_descriptor);
}

PeerSocket::PeerSocket(int descriptor, std::string name, Limits limits, std::shared_ptr<WakeEvent> wake)
    : _descriptor(descriptor), _name(std::move(name)), _limits(limits), _wakeEvent(std::move(wake)),
      _wakeDescriptor(_wakeEvent->descriptor())
{
}

PeerSocket::PeerSocket(int descriptor, std::string name, Limits limits, std::function<void()> wake)
    : _descriptor(descriptor), _name(std::move(name)), _limits(limits), _ownerWake(std::move(wake))
{
    makeNonBlocking(_descriptor);
}

PeerSocket::~PeerSocket() { ::close(_descriptor); }

bool PeerSocket::send(const void* data, size_t length)
{
    // The whole send runs under the lock, so bytes from concurrent senders never interleave and a
    // direct send never overtakes bytes already queued.
    std::lock_guard<std::mutex> guard(_mutex);
    if (_closed)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (_queue.empty()) {
        const ssize_t sent = sendSome(_descriptor, bytes, length);
        if (sent < 0) {
            _failLocked(std::string("send failed: ") + std::strerror(errno));
            return false;
        }
        bytes += sent;
        length -= static_cast<size_t>(sent);
        if (length == 0)
            return true;
        _lastProgress = Clock::now();
    }
    // The check covers only the remainder after any direct send. Example: with a 4 MiB limit and 4
    // MiB − 10 bytes queued, a 20-byte send fails the peer and none of its bytes are queued.
    if (_queuedBytes + length > _limits.queuedBytes) {
        _failLocked(std::to_string(_queuedBytes + length) + " bytes wait for a peer that takes no more");
        return false;
    }
    _queue.emplace_back(bytes, bytes + length);
    // This flag tells the owner's wait to take the lock and poll for output from its next turn on.
    _queueing = true;
    _queuedBytes += length;
    _wake();
    return true;
}

void PeerSocket::close()
{
    std::lock_guard<std::mutex> guard(_mutex);
    _closed = true;
    _wake();
}

void PeerSocket::interrupt()
{
    std::lock_guard<std::mutex> guard(_mutex);
    // The wait that reports the flag clears it with exchange, so several interrupts that arrive
    // before it looks yield a single Interrupted.
    _interrupted = true;
    _wake();
}

PeerSocket::Event PeerSocket::wait(std::chrono::milliseconds timeout, bool wantInput)
{
    return _wait(timeout, wantInput ? POLLIN : 0);
}

PeerSocket::Event PeerSocket::waitConnected(std::chrono::milliseconds timeout) { return _wait(timeout, POLLOUT); }

PeerSocket::Event PeerSocket::_wait(std::chrono::milliseconds timeout, short events)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        bool wantOutput = false;
        Clock::time_point wakeAt = deadline;
        if (_queueing) {
            std::lock_guard<std::mutex> guard(_mutex);
            if (_closedOrStalledLocked())
                return Event::Closed;
            if (_interrupted.exchange(false))
                return Event::Interrupted;
            wantOutput = !_queue.empty();
            // Example: with a 60 s timeout, a 30 s stall limit and the last progress 5 s ago, the
            // poll waits at most 25 s, so the next turn's stall check fails the peer on time.
            if (wantOutput)
                wakeAt = std::min(wakeAt, _lastProgress + _limits.stall);
        } else {
            // Nothing queued: the flags decide without the lock, which a
            // sender holds through its send. A sender that queues or closes
            // after this wakes the poll below.
            if (_closed)
                return Event::Closed;
            if (_interrupted.exchange(false))
                return Event::Interrupted;
        }
        const auto now = Clock::now();
        if (now >= deadline)
            return Event::TimedOut;
        // Rounding up keeps the poll from returning a fraction of a millisecond early and
        // spinning. The clamp below keeps the count at 0 when the stall deadline has already
        // passed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now);
        pollfd entries[2] = {
            {_descriptor, static_cast<short>(events | (wantOutput ? POLLOUT : 0)), 0},
            {_wakeDescriptor, POLLIN, 0}};
        if (::poll(entries, 2, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0))) < 0) {
            if (errno == EINTR)
                continue;
            std::lock_guard<std::mutex> guard(_mutex);
            _failLocked(std::string("poll failed: ") + std::strerror(errno));
            return Event::Closed;
        }
        // The eventfd is drained so that it does not stay readable and make every later poll
        // return at once. Its count is not needed, because the flags hold the state.
        if (entries[1].revents & POLLIN) {
            eventfd_t wakes;
            eventfd_read(_wakeDescriptor, &wakes);
        }
        const short seen = entries[0].revents;
        if ((seen & POLLOUT) && wantOutput) {
            std::lock_guard<std::mutex> guard(_mutex);
            if (!_flushLocked())
                return Event::Closed;
        }
        // A hang-up or an error returns Readable even when no input was asked for, so the owner's
        // read finds it. A wake or a flush with nothing else seen turns the loop again.
        if (seen & (events | POLLHUP | POLLERR | POLLNVAL))
            return Event::Readable;
    }
}

short PeerSocket::pollEvents() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return static_cast<short>(POLLIN | (_queue.empty() ? 0 : POLLOUT));
}

std::chrono::steady_clock::time_point PeerSocket::stallDeadline() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _queue.empty() ? Clock::time_point::max() : _lastProgress + _limits.stall;
}

PeerSocket::Event PeerSocket::onPolled(short revents)
{
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // The flush runs before the stall check, so bytes taken now count as progress, and a queue
        // emptied here can no longer stall.
        if ((revents & POLLOUT) && !_flushLocked())
            return Event::Closed;
        if (_closedOrStalledLocked())
            return Event::Closed;
    }
    return (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ? Event::Readable : Event::TimedOut;
}

bool PeerSocket::_closedOrStalledLocked()
{
    if (_closed)
        return true;
    // An empty queue never stalls, however long ago the last progress was.
    if (_queue.empty() || Clock::now() < _lastProgress + _limits.stall)
        return false;
    _failLocked("took nothing for " + std::to_string(_limits.stall.count()) + " ms");
    return true;
}

ssize_t PeerSocket::receive(void* buffer, size_t size)
{
    for (;;) {
        const ssize_t received = ::recv(_descriptor, buffer, size, MSG_DONTWAIT);
        if (received >= 0 || errno != EINTR)
            return received;
    }
}

bool PeerSocket::_flushLocked()
{
    while (!_queue.empty()) {
        auto& front = _queue.front();
        const ssize_t sent = sendSome(_descriptor, front.data() + _sentOfFront, front.size() - _sentOfFront);
        if (sent < 0) {
            _failLocked(std::string("send failed: ") + std::strerror(errno));
            return false;
        }
        // When the socket buffer is full, the rest waits for the next POLLOUT and _queueing stays
        // true.
        if (sent == 0)
            return true;
        _lastProgress = Clock::now();
        _sentOfFront += static_cast<size_t>(sent);
        // Example: a 100-byte front chunk with 60 bytes sent earlier and 40 sent now brings
        // _sentOfFront to 100, so the chunk is popped and the offset reset to 0.
        _queuedBytes -= static_cast<size_t>(sent);
        if (_sentOfFront == front.size()) {
            _queue.pop_front();
            _sentOfFront = 0;
        }
    }
    _queueing = false;
    return true;
}

void PeerSocket::_failLocked(const std::string& reason)
{
    // After logging, the queue and all its counters are reset together, so _queuedBytes again
    // matches the empty queue.
    logWarning(_name, reason);
    _closed = true;
    _queue.clear();
    _queueing = false;
    _queuedBytes = 0;
    _sentOfFront = 0;
    // The owner may be waiting for input alone.
    ::shutdown(_descriptor, SHUT_RDWR);
    _wake();
}

void PeerSocket::_wake()
{
    // The owner's callback, when given, takes the place of the eventfd. An eventfd write adds 1 to
    // its counter, so several wakes before one read end a single poll.
    if (_ownerWake)
        _ownerWake();
    else
        eventfd_write(_wakeDescriptor, 1);
}

} // namespace kiv_proxy
