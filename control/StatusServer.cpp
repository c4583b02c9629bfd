/*
 * Runs the service side of the control socket and the metrics file. The constructor hands _serve
 * to an AcceptLoop as its per-connection handler. start() binds the socket, starts the accept
 * loop, and starts the metrics thread when a path is set. _serve reads one command line and
 * dispatches it to a status answer, a capture, or an "unknown command" reply. The destructor sets
 * _stopping under _lock and wakes the metrics thread, which writes once more and exits. It then
 * stops the accept loop and removes the socket only if this object bound it.
 */
#include "control/StatusServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "LibMisc/ReplaceFile.h"
#include "LibMisc/SocketIo.h"
#include "logging/Logger.h"
#include "control/CaptureSession.h"
#include "control/ControlCommand.h"
#include "control/ControlSocket.h"
#include "control/MetricsText.h"
#include "control/StatusJson.h"

namespace kiv_proxy {

namespace {

// node_exporter reads the file as a user of its own.
constexpr mode_t kMetricsMode = 0644;
constexpr mode_t kDirectoryMode = 0700;
// About 3.15e9 seconds; the cap keeps a duration built from an arbitrary 64-bit request from
// overflowing the clock.
constexpr std::chrono::seconds kLongestCapture{100LL * 365 * 24 * 3600};

using logger::log;

// "/run/kiv_proxy/control" gives "/run/kiv_proxy"; a path with no '/' comes back whole, because
// substr with npos keeps everything.
std::string directoryOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

} // namespace

StatusServer::StatusServer(std::string socketPath, std::string metricsPath, Snapshot snapshot)
    : _socketPath(std::move(socketPath))
    , _metricsPath(std::move(metricsPath))
    , _snapshot(std::move(snapshot))
    , _control("[Status]", AcceptLoop::Clients::NonBlocking, [this](int client, const sockaddr_in&) { _serve(client); })
{
}

StatusServer::~StatusServer()
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
    }
    _stop.notify_all();
    // The metrics thread is joined before the accept loop stops. The socket is unlinked only when
    // this object bound it, so a socket that belongs to another process is left alone.
    if (_metrics.joinable())
        _metrics.join();
    _control.stop();
    if (_listening)
        ::unlink(_socketPath.c_str());
}

void StatusServer::start()
{
    if (_listen()) {
        try {
            // Called when a connection cannot be served. noThread carries the reason a thread
            // could not start, and is empty when kServedAtOnce connections are already being
            // served. The client is closed either way.
            _control.startServing(kServedAtOnce, [](int client, const std::optional<std::string>& noThread) {
                const UniqueDescriptor owned(client);
                log()->debug("[Status] Control connection closed unserved: {}",
                             noThread ? *noThread : std::string("too many at once"));
            });
        } catch (const std::system_error& e) {
            log()->error("[Status] Cannot start the status thread: {}", e.what());
        }
    }
    // With no metrics path no thread starts, and the destructor's joinable() check skips the join.
    if (_metricsPath.empty())
        return;
    try {
        _metrics = std::thread(&StatusServer::_writeMetricsUntilStopped, this);
    } catch (const std::system_error& e) {
        log()->error("[Status] Cannot start the metrics thread: {}", e.what());
    }
}

bool StatusServer::_listen()
{
    const std::string directory = directoryOf(_socketPath);
    // An existing directory is accepted as it is; its mode is not changed.
    if (::mkdir(directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
        log()->error("[Status] Cannot create {}: {}; kiv_proxy status gets no answer", directory, std::strerror(errno));
        return false;
    }
    // The single-instance lock is held: a socket left there belongs to a
    // process that ended, unless something else answers on it.
    struct stat existing {};
    // lstat looks at the path itself, even a symlink. A successful connect, or EAGAIN from a
    // listener whose backlog is full, means something is listening. Any other failure marks the
    // socket as stale, and it is removed.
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
    const int listener = listenControlSocket(_socketPath);
    if (listener < 0 || _control.adopt(listener) != AcceptLoop::OpenResult::Ok) {
        log()->error("[Status] Cannot listen on {}: {}; kiv_proxy status gets no answer", _socketPath,
                     std::strerror(errno));
        return false;
    }
    _listening = true;
    log()->info("[Status] Answering kiv_proxy status on {}", _socketPath);
    return true;
}

void StatusServer::_serve(int client) const
{
    const UniqueDescriptor owned(client);
    std::string line;
    // At most one line within kCommandLineWait; bytes after the '\n' are never read.
    const CommandRead read = readCommandLine(owned.get(), kCommandLineWait, line);
    if (read != CommandRead::Ok) {
        log()->debug("[Status] Control connection closed: {}", describeCommandRead(read));
        return;
    }
    const ControlCommand command = parseControlCommand(line);
    switch (command.kind) {
    case ControlCommand::Kind::Status:
        _answer(owned.get());
        return;
    case ControlCommand::Kind::Capture:
        _capture(owned.get(), command.seconds, command.maxBytes);
        return;
    case ControlCommand::Kind::Unknown:
        log()->debug("[Status] Unknown command '{}'", printableForLog(line));
        (void)sendAll(owned.get(), kUnknownCommandAnswer, sizeof kUnknownCommandAnswer - 1, kSendStallTimeout);
        return;
    }
}

void StatusServer::_answer(int client) const
{
    const std::string answer = statusJson(_snapshot());
    if (!sendAll(client, answer.data(), answer.size(), kSendStallTimeout))
        log()->debug("[Status] Answer not taken: {}", std::strerror(errno));
}

void StatusServer::_capture(int client, uint64_t seconds, uint64_t maxBytes) const
{
    CaptureLimits limits;
    // Longer than a service runs: no limit, without overflowing the clock.
    limits.duration = std::chrono::seconds(std::min<uint64_t>(seconds, kLongestCapture.count()));
    limits.maxBytes = maxBytes;
    limits.stall = kCaptureStallTimeout;
    // A capture holds what HexDump would log: the log says when one ran,
    // from the moment it takes the line's records.
    const CaptureEnd end = streamCapture(client, limits, _snapshot().device, [&] {
        log()->info("[Status] Capture of the line began (limits: {} s, {} bytes; 0 is none)", seconds, maxBytes);
    });
    log()->info("[Status] Capture of the line ended by {}", describeCaptureEnd(end));
}

void StatusServer::_writeMetricsUntilStopped()
{
    // Once more when stopped: the last file shows the service as it ended.
    std::unique_lock<std::mutex> guard(_lock);
    for (;;) {
        guard.unlock();
        _writeMetrics();
        guard.lock();
        if (_stopping)
            return;
        _stop.wait_for(guard, kMetricsInterval, [this] { return _stopping; });
    }
}

void StatusServer::_writeMetrics()
{
    // Not synced: a power cut costs at most this file, which the next write
    // replaces; syncing every 15 s would keep the disk busy for nothing.
    const bool written = replaceFile(_metricsPath, metricsText(_snapshot()), kMetricsMode, Sync::None);
    // Saved straight after replaceFile, before any other call can change errno.
    const int error = errno;
    // _metricsWritten starts empty, so the first outcome is always logged; after that only a
    // change from success to failure or back is logged.
    if (_metricsWritten == written)
        return;
    _metricsWritten = written;
    if (written)
        log()->info("[Status] Metrics written to {} every {} s", _metricsPath, kMetricsInterval.count());
    else
        log()->warn("[Status] Cannot write the metrics file {}: {}", _metricsPath, std::strerror(error));
}

} // namespace kiv_proxy
