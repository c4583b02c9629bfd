#pragma once

#include <chrono>
#include <cstddef>
#include <sys/socket.h>
#include <utility>

namespace kiv_proxy {

// Owns one descriptor and closes it on every path, unless it was released.
class UniqueDescriptor {
public:
    explicit UniqueDescriptor(int descriptor) : _descriptor(descriptor) {}
    ~UniqueDescriptor();
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;

    int get() const { return _descriptor; }
    int release() { return std::exchange(_descriptor, -1); }

private:
    int _descriptor;
};

enum class WaitResult { Ready, TimedOut, Failed };

// Waits until `descriptor` reports one of `events` (poll flags). A wait cut
// short by a signal goes on for the remaining time. Failed leaves errno set.
WaitResult waitForEvents(int descriptor, short events, std::chrono::milliseconds timeout);

// ENFILE, EMFILE, ENOBUFS or ENOMEM: a shortage that passes, not a fault of
// the listener.
bool isResourceShortage(int error);

// Sends what the socket takes at once, never waiting and never raising
// SIGPIPE: the count (0 when it is full), or -1 (errno set) when the peer is
// gone or the socket failed.
ssize_t sendSome(int descriptor, const void* data, size_t length);

// Sends all `length` bytes, continuing short writes. On a non-blocking
// socket that cannot take more, waits up to `stallTimeout` for room, and
// never past `deadline`. Never raises SIGPIPE. Returns false (errno set)
// when the peer is gone, the socket fails, stays full for longer than
// `stallTimeout` or is not done by `deadline` (ETIMEDOUT both).
bool sendAll(int descriptor, const void* data, size_t length, std::chrono::milliseconds stallTimeout,
             std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

} // namespace kiv_proxy
