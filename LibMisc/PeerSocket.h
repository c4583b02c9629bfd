#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kiv_proxy {

// A connected socket that one thread owns (it waits, reads and, by dropping
// the last reference, closes) while any thread may send to it without
// waiting: what the socket cannot take at once waits in a bounded queue that
// the owner's waits drain. A peer whose queue overflows, or that takes
// nothing for longer than the stall limit, is closed and logged.
class PeerSocket {
public:
    struct Limits {
        size_t queuedBytes = 4 * 1024 * 1024;
        std::chrono::milliseconds stall{30000};
    };

    enum class Event { Readable, Closed, TimedOut, Interrupted };

    // The eventfd that ends the owner's wait. A thread that owns one socket
    // after another keeps one for all of them instead of making and closing
    // one per connection; it is closed when the last socket using it goes,
    // so a sender still holding an earlier socket never writes to a closed
    // number. A wake left by an earlier socket costs the next one a turn of
    // its wait, nothing more.
    class WakeEvent {
    public:
        // Throws std::system_error when the eventfd cannot be made.
        static std::shared_ptr<WakeEvent> make();
        explicit WakeEvent(int descriptor) : _descriptor(descriptor) {}
        ~WakeEvent();
        WakeEvent(const WakeEvent&) = delete;
        WakeEvent& operator=(const WakeEvent&) = delete;
        int descriptor() const { return _descriptor; }

    private:
        const int _descriptor;
    };

    // Takes `descriptor` (made non-blocking). `name` prefixes the log lines.
    // Throws std::system_error, the descriptor closed, when the wake-up
    // descriptor cannot be made.
    PeerSocket(int descriptor, std::string name, Limits limits);
    // Takes `descriptor`, non-blocking already (accepted so), whose waits
    // end through `wake`. Never throws.
    PeerSocket(int descriptor, std::string name, Limits limits, std::shared_ptr<WakeEvent> wake);
    // For an owner that polls many sockets in one loop (see pollEvents):
    // `wake` ends that owner's poll whenever a sender queued bytes or the
    // peer was closed. Never throws.
    PeerSocket(int descriptor, std::string name, Limits limits, std::function<void()> wake);
    ~PeerSocket();
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    int descriptor() const { return _descriptor; }

    // Any thread: sends or queues all of it, in order. False when the peer is
    // closed or closing, or fails now (then it is closed).
    bool send(const void* data, size_t length);
    // Any thread: the owner's wait returns Closed from now on.
    void close();
    // Any thread: the owner's wait in progress (or its next one) returns
    // Interrupted, once.
    void interrupt();

    // Owner thread: waits up to `timeout` for input (none when `wantInput`
    // is false) while draining the queue. Readable also reports a hang-up
    // or an error, for the read to find out.
    Event wait(std::chrono::milliseconds timeout, bool wantInput = true);
    // Owner thread: waits up to `timeout` for a connect in progress to end
    // (Readable then; the socket's error tells how).
    Event waitConnected(std::chrono::milliseconds timeout);
    // Owner thread: one recv without waiting; as recv(2).
    ssize_t receive(void* buffer, size_t size);

    // Owner of many, before its poll: the events to poll this socket for
    // (input, and output while bytes wait), and until when queued bytes may
    // stall (the time point's maximum when none wait).
    short pollEvents() const;
    std::chrono::steady_clock::time_point stallDeadline() const;
    // Owner of many, after its poll: drains the queue on output. Closed when
    // the peer was closed or failed, Readable on input, a hang-up or an
    // error, TimedOut otherwise.
    Event onPolled(short revents);

private:
    using Clock = std::chrono::steady_clock;

    Event _wait(std::chrono::milliseconds timeout, short events);
    // Needs _mutex: Closed, or fails the peer when its queue stalled too long.
    bool _closedOrStalledLocked();
    // Needs _mutex. False (logged, peer closed) when the socket failed.
    bool _flushLocked();
    void _failLocked(const std::string& reason);
    void _wake();

    const int _descriptor;
    const std::string _name;
    const Limits _limits;
    const std::function<void()> _ownerWake;
    std::shared_ptr<WakeEvent> _wakeEvent; // only without an owner's wake
    int _wakeDescriptor = -1;

    mutable std::mutex _mutex;
    // The flags are set under _mutex but read without it by the owner's
    // wait while nothing is queued, so it never waits for a sender's send.
    std::atomic<bool> _queueing{false}; // _queue is not empty
    std::deque<std::vector<unsigned char>> _queue;
    size_t _queuedBytes = 0;
    size_t _sentOfFront = 0;
    Clock::time_point _lastProgress;
    std::atomic<bool> _closed{false};
    std::atomic<bool> _interrupted{false};
};

} // namespace kiv_proxy
