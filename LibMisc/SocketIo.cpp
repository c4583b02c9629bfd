/*
 * Holds small helpers for non-blocking socket I/O: a descriptor owner, a poll wait against one
 * deadline that repeats across signals, a send that reports a full buffer as 0 rather than as an
 * error, and sendAll, which loops over sendSome and waits for room within both a per-wait stall
 * timeout and an overall deadline.
 */
#include "LibMisc/SocketIo.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiv_proxy {

UniqueDescriptor::~UniqueDescriptor()
{
    // A negative descriptor means nothing is owned.
    if (_descriptor >= 0)
        close(_descriptor);
}

WaitResult waitForEvents(int descriptor, short events, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    pollfd entry{descriptor, events, 0};
    for (;;) {
        // The wait is recomputed each turn, so a poll interrupted by a signal waits only for what
        // is left. Once the deadline has passed, the poll uses 0, a last check that may still
        // report Ready.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int result = poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (result > 0)
            return WaitResult::Ready;
        if (result == 0)
            return WaitResult::TimedOut;
        if (errno != EINTR)
            return WaitResult::Failed;
    }
}

bool isResourceShortage(int error)
{
    return error == ENFILE || error == EMFILE || error == ENOBUFS || error == ENOMEM;
}

ssize_t sendSome(int descriptor, const void* data, size_t length)
{
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of SIGPIPE, and
        // MSG_DONTWAIT keeps the call non-blocking whatever the descriptor's flags are.
        const ssize_t sent = ::send(descriptor, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A zero-length send passes its result back unchanged, so a 0 there does not mean a full
        // buffer.
        if (sent > 0 || length == 0)
            return sent;
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        // A send that took nothing of a non-empty buffer, without an error, is treated as the peer
        // gone, with errno set so the caller can log it.
        if (sent == 0)
            errno = ECONNRESET;
        return -1;
    }
}

bool sendAll(int descriptor, const void* data, size_t length, std::chrono::milliseconds stallTimeout,
             std::chrono::steady_clock::time_point deadline)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t sent = sendSome(descriptor, bytes, length);
        if (sent < 0)
            return false;
        if (sent > 0) {
            bytes += sent;
            length -= static_cast<size_t>(sent);
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // The wait is bounded by the sooner of the stall timeout and the deadline; for example, a
        // 5 s stall timeout with 2 s left waits 2 s.
        const WaitResult room = waitForEvents(descriptor, POLLOUT, std::min(stallTimeout, left));
        if (room == WaitResult::Ready)
            continue;
        // A timeout sets ETIMEDOUT, while a poll failure keeps poll's own errno.
        if (room == WaitResult::TimedOut)
            errno = ETIMEDOUT;
        return false;
    }
    return true;
}

} // namespace kiv_proxy
