/*
 * Serves status snapshots on a local control socket and writes a metrics file, from one thread
 * started by start(). start() sets up the listener, replacing a stale socket, creates an eventfd
 * and starts _run. _run polls the eventfd and the listener, with a time-out set by the next
 * metrics write or by the end of an accept pause. Each readable listener answers one client with
 * statusJson of a fresh snapshot, and each due time rewrites the metrics file. The destructor
 * writes the eventfd to end the loop and joins the thread, then closes the listener, removes the
 * socket file and closes the eventfd.
 */
#include "service/StatusServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "LibMisc/ReplaceFile.h"
#include "LibMisc/SocketIo.h"
#include "logging/Logger.h"
#include "service/ControlSocket.h"
#include "service/MetricsText.h"
#include "service/StatusJson.h"

namespace kiv_proxy {

namespace {

using Clock = std::chrono::steady_clock;

// After a failed accept (out of descriptors, say) the listener rests this long.
constexpr std::chrono::milliseconds kAcceptPause{100};
// node_exporter reads the file as a user of its own.
constexpr mode_t kMetricsMode = 0644;
// The socket's directory is open to its owner alone.
constexpr mode_t kDirectoryMode = 0700;

auto& log() { return logger::Log::s_CoreLogger; }

// A path without '/' gives the whole path, since substr with npos takes everything.
std::string directoryOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

int millisecondsUntil(Clock::time_point when)
{
    // Rounds up so poll does not wake a fraction of a millisecond early and spin; a time already
    // past gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

} // namespace

StatusServer::StatusServer(std::string socketPath, std::string metricsPath, Snapshot snapshot)
    : _socketPath(std::move(socketPath)), _metricsPath(std::move(metricsPath)), _snapshot(std::move(snapshot))
{
}

StatusServer::~StatusServer()
{
    // The thread exists only if start() got past the eventfd; writing 1 makes watched[0] readable,
    // which _run takes as the signal to return.
    if (_thread.joinable()) {
        eventfd_write(_wake, 1);
        _thread.join();
    }
    if (_listener >= 0) {
        ::close(_listener);
        ::unlink(_socketPath.c_str());
    }
    if (_wake >= 0)
        ::close(_wake);
}

void StatusServer::start()
{
    const bool listening = _listen();
    // With neither a listener nor a metrics file the thread would have nothing to do, so none is
    // started.
    if (!listening && _metricsPath.empty())
        return;
    _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wake < 0) {
        log()->error("[Status] Cannot create the wake-up descriptor: {}", std::strerror(errno));
        return;
    }
    // The first metrics write is due at once.
    _nextWrite = Clock::now();
    try {
        _thread = std::thread(&StatusServer::_run, this);
    } catch (const std::system_error& e) {
        log()->error("[Status] Cannot start the status thread: {}", e.what());
    }
}

bool StatusServer::_listen()
{
    const std::string directory = directoryOf(_socketPath);
    // An existing directory is used as it is; its mode is not changed.
    if (::mkdir(directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
        log()->error("[Status] Cannot create {}: {}; kiv_proxy status gets no answer", directory, std::strerror(errno));
        return false;
    }
    // The single-instance lock is held: a socket left there belongs to a
    // process that ended, unless something else answers on it.
    struct stat existing {};
    // An existing path is tested by connecting to it. A connection, or EAGAIN, is taken as a live
    // server, and the socket is left alone; any other failure removes it.
    if (::lstat(_socketPath.c_str(), &existing) == 0) {
        const int other = connectControlSocket(_socketPath);
        if (other >= 0 || errno == EAGAIN) {
            if (other >= 0)
                ::close(other);
            log()->error("[Status] Another process answers on {}; kiv_proxy status reaches it, not this service",
                         _socketPath);
            return false;
        }
        ::unlink(_socketPath.c_str());
    }
    _listener = listenControlSocket(_socketPath);
    if (_listener < 0) {
        log()->error("[Status] Cannot listen on {}: {}; kiv_proxy status gets no answer", _socketPath,
                     std::strerror(errno));
        return false;
    }
    log()->info("[Status] Answering kiv_proxy status on {}", _socketPath);
    return true;
}

int StatusServer::_pollTimeoutMs() const
{
    // Wakes at the earlier of the accept pause's end and the next metrics write; with neither, it
    // returns -1 and poll waits for a client or the eventfd.
    std::optional<Clock::time_point> wakeAt = _acceptPausedUntil;
    if (!_metricsPath.empty() && (!wakeAt || _nextWrite < *wakeAt))
        wakeAt = _nextWrite;
    return wakeAt ? millisecondsUntil(*wakeAt) : -1;
}

void StatusServer::_run()
{
    for (;;) {
        // An elapsed pause is cleared before poll, so the listener is watched again on this turn.
        if (_acceptPausedUntil && Clock::now() >= *_acceptPausedUntil)
            _acceptPausedUntil.reset();
        pollfd watched[] = {{_wake, POLLIN, 0}, {_listener, POLLIN, 0}};
        // The eventfd is always watched first; the listener is watched only when it exists and no
        // pause is on.
        const nfds_t count = _listener >= 0 && !_acceptPausedUntil ? 2 : 1;
        // On EINTR the revents stay at their initial 0, so the loop simply goes round.
        if (::poll(watched, count, _pollTimeoutMs()) < 0 && errno != EINTR) {
            log()->error("[Status] poll failed: {}; the status thread ends", std::strerror(errno));
            return;
        }
        // Any event on the eventfd, an error included, ends the thread; its counter is never read.
        if (watched[0].revents != 0)
            return;
        if (count == 2 && watched[1].revents != 0)
            _answerOne();
        if (!_metricsPath.empty() && Clock::now() >= _nextWrite)
            _writeMetrics();
    }
}

void StatusServer::_answerOne()
{
    const UniqueDescriptor client(::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.get() < 0) {
        const int error = errno;
        // These results return without a pause; any other failure pauses the listener for
        // kAcceptPause so that poll does not spin.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
            return;
        // Only a failure different from the last logged one is logged; a success resets
        // _acceptFailure, so the same failure after a success is logged again.
        if (error != _acceptFailure)
            log()->warn("[Status] accept() failed on {}: {}", _socketPath, std::strerror(error));
        _acceptFailure = error;
        _acceptPausedUntil = Clock::now() + kAcceptPause;
        return;
    }
    _acceptFailure = 0;
    const std::string answer = statusJson(_snapshot());
    // A client that does not take the answer is only noted at debug level.
    if (!sendAll(client.get(), answer.data(), answer.size(), kSendStallTimeout))
        log()->debug("[Status] Answer not taken: {}", std::strerror(errno));
}

void StatusServer::_writeMetrics()
{
    // The next write is scheduled first, so a failed write is retried only after a full interval.
    _nextWrite = Clock::now() + kMetricsInterval;
    const bool written = replaceFile(_metricsPath, metricsText(_snapshot()), kMetricsMode);
    // errno is saved at once, so the warning shows replaceFile's failure and not one from a later
    // call.
    const int error = errno;
    // Only a change of outcome is logged; the first write always logs, since _metricsWritten
    // starts empty.
    if (_metricsWritten == written)
        return;
    _metricsWritten = written;
    if (written)
        log()->info("[Status] Metrics written to {} every {} s", _metricsPath, kMetricsInterval.count());
    else
        log()->warn("[Status] Cannot write the metrics file {}: {}", _metricsPath, std::strerror(error));
}

} // namespace kiv_proxy
