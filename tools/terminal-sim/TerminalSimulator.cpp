/*
 * Plays the payment terminal on one worker thread that alone owns the pseudo-terminal, the
 * LineSession, the timers and the keep-alive state. Other threads never touch that state directly:
 * they queue closures in _commands under _commandsMutex and wake the thread through an eventfd.
 * Each loop pass drains those closures, runs due timers, session timers and keep-alives, and
 * writes pending output. It then polls the wake descriptor and the master until the earliest
 * deadline. Bytes the session hands back reach _deliver, which offers each parsed message to the
 * handlers and otherwise queues it for waitMessage. Statistics and the slave path are shared under
 * _statusMutex. Sends need start() first; stop() drops whatever is still queued.
 */
#include "tools/terminal-sim/TerminalSimulator.h"

#include "tools/terminal-sim/PseudoTerminal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace terminal_sim {

namespace {

// Longer than any send can take: 5 packets x 2 s, or 3 s for a frame.
constexpr std::chrono::seconds sendBound{30};
// How long _call waits for the thread to run an action before giving up.
constexpr std::chrono::seconds callBound{5};

// The service takes a requested time-out only from 101 to 9999 ms;
// otherwise it keeps its configured one, which the terminal cannot know.
std::optional<int> announcedTimeout(std::optional<int> requested)
{
    // For example, a request of 100 or 10000 yields nothing, so the keep-alive answer is checked
    // without an expected time-out.
    if (requested && *requested >= 101 && *requested <= 9999)
        return requested;
    return std::nullopt;
}

// Converts a deadline into poll's millisecond argument, where -1 means wait without limit.
int pollTimeout(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    if (!deadline)
        return -1;
    const auto left = *deadline - std::chrono::steady_clock::now();
    // Round up, so the wait never ends just before the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // A deadline already past gives 0, so poll returns at once; 1.2 ms left becomes 2.
    return static_cast<int>(std::max<decltype(ms)>(0, ms));
}

} // namespace

TerminalSimulator::TerminalSimulator(SimulatorOptions options)
    : _options(std::move(options)),
      _session(_options.protocol, [this](Bytes bytes) { _deliver(std::move(bytes)); }),
      _expectedTimeout(announcedTimeout(_options.confirmationTimeout))
{
}

TerminalSimulator::~TerminalSimulator()
{
    stop();
}

void TerminalSimulator::addMessageHandler(MessageHandler handler)
{
    _handlers.push_back(std::move(handler));
}

// Nothing is done when the simulator already runs.
void TerminalSimulator::start()
{
    std::lock_guard<std::mutex> lock(_commandsMutex);
    if (_running)
        return;
    // Non-blocking, so _wake never stalls when the counter is full and the drain in _iterate never
    // waits.
    _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    // When the line cannot be opened, the descriptor is closed again and the simulator stays
    // stopped.
    try {
        _plugIn();
    } catch (...) {
        ::close(_wakeFd);
        _wakeFd = -1;
        throw;
    }
    _stopping = false;
    // The first automatic keep-alive goes out one interval after start.
    _nextKeepAlive = Clock::now() + _options.keepAliveInterval;
    _running = true;
    _thread = std::thread(&TerminalSimulator::_run, this);
}

void TerminalSimulator::stop()
{
    {
        std::lock_guard<std::mutex> lock(_commandsMutex);
        if (!_running)
            return;
        // _stopping belongs to the thread, so it is set through a command rather than directly.
        _commands.push_back([this] { _stopping = true; });
        _wake();
    }
    // The join happens after the lock is released, since the thread takes _commandsMutex in every
    // pass.
    _thread.join();

    // Commands queued after the stop command never ran; destroying them destroys their promises,
    // so waiting futures see broken_promise.
    std::deque<std::function<void()>> dropped; // their callers see a broken promise
    {
        std::lock_guard<std::mutex> lock(_commandsMutex);
        _running = false;
        dropped.swap(_commands);
        ::close(_wakeFd);
        _wakeFd = -1;
    }
    dropped.clear();
    // The thread has ended, so its timers and line can now be torn down from here.
    _timers.clear();
    _unplug("simulator stopped");
}

std::string TerminalSimulator::slavePath() const
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    return _slavePath;
}

std::future<bool> TerminalSimulator::sendAsync(Bytes message)
{
    return _submitAsync([this, message = std::move(message)](LineSession::Completion done) mutable {
        _submit(std::move(message), std::move(done));
    });
}

bool TerminalSimulator::send(const Bytes& message)
{
    // Blocks for at most sendBound.
    return _outcome(sendAsync(message));
}

std::future<bool> TerminalSimulator::sendInOrderAsync(std::vector<Bytes> messages)
{
    // The queue is shared because each completion in the chain holds it until the next message is
    // submitted.
    auto queue = std::make_shared<std::deque<Bytes>>(std::make_move_iterator(messages.begin()),
                                                     std::make_move_iterator(messages.end()));
    return _submitAsync([this, queue](LineSession::Completion done) { _submitInOrder(queue, std::move(done)); });
}

void TerminalSimulator::sendFromThread(Bytes message, LineSession::Completion done)
{
    _submit(std::move(message), std::move(done));
}

bool TerminalSimulator::sendKeepAlive(std::optional<int> confirmationTimeout)
{
    return _outcome(_submitAsync([this, confirmationTimeout](LineSession::Completion done) {
        _sendKeepAlive(confirmationTimeout, std::move(done));
    }));
}

std::optional<TunnelMessage> TerminalSimulator::waitMessage(std::chrono::milliseconds timeout)
{
    return waitMessage([](const TunnelMessage&) { return true; }, timeout);
}

std::optional<TunnelMessage> TerminalSimulator::waitMessage(const std::function<bool(const TunnelMessage&)>& match,
                                                            std::chrono::milliseconds timeout)
{
    std::optional<TunnelMessage> found;
    std::unique_lock<std::mutex> lock(_inboxMutex);
    // The predicate runs under the inbox lock and is re-checked on every wake, so a match is found
    // whether it came before or during the wait; on time-out found stays empty.
    _inboxSignal.wait_for(lock, timeout, [&] {
        const auto it = std::find_if(_inbox.begin(), _inbox.end(), match);
        if (it == _inbox.end())
            return false;
        // Only the first match leaves the inbox, and earlier non-matching messages keep their
        // places.
        found = std::move(*it);
        _inbox.erase(it);
        return true;
    });
    return found;
}

void TerminalSimulator::refuseNextFrames(unsigned count)
{
    // Through _call, so the switch is set before this returns.
    _call([this, count] { _session.refuseNext(count); });
}

void TerminalSimulator::withholdAcknowledgements(unsigned count)
{
    _call([this, count] { _session.withholdNext(count); });
}

void TerminalSimulator::corruptNextCheck()
{
    _call([this] { _session.corruptNextCheck(); });
}

void TerminalSimulator::setAnswerDelay(std::chrono::milliseconds delay)
{
    _call([this, delay] { _session.setDelay(delay); });
}

void TerminalSimulator::setSilent(bool silent)
{
    _call([this, silent] { _session.setSilent(silent); });
}

void TerminalSimulator::clearFaults()
{
    _call([this] { _session.clearFaults(); });
}

void TerminalSimulator::unplug()
{
    _call([this] { _unplug("unplugged"); });
}

void TerminalSimulator::plugIn()
{
    _call([this] { _plugIn(); });
}

void TerminalSimulator::schedule(std::chrono::milliseconds delay, std::function<void()> action)
{
    // The due time counts from this call, not from when the thread picks the command up.
    const Clock::time_point due = Clock::now() + delay;
    std::lock_guard<std::mutex> lock(_commandsMutex);
    // After stop the action is dropped silently.
    if (!_running)
        return;
    // Timers are added on the thread because _timers belongs to it.
    _commands.push_back([this, due, action = std::move(action)]() mutable { _timers.emplace(due, std::move(action)); });
    _wake();
}

SimulatorStats TerminalSimulator::stats() const
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    return _stats;
}

void TerminalSimulator::_run()
{
    while (!_stopping) {
        try {
            // An exception ends only this pass, and the loop carries on.
            _iterate();
        } catch (const std::exception& e) {
            log(std::string("error: ") + e.what());
        }
    }
}

void TerminalSimulator::_iterate()
{
    std::deque<std::function<void()>> commands;
    {
        std::lock_guard<std::mutex> lock(_commandsMutex);
        // Swapped out under the lock, so callers can queue more while these run.
        commands.swap(_commands);
    }
    for (auto& command : commands)
        command();
    // Set by the stop command just run; the thread then leaves without polling.
    if (_stopping)
        return;

    const Clock::time_point now = Clock::now();
    _runDueTimers(now);
    _session.onTimer(now);
    // Automatic keep-alives run only while a line is plugged in and the interval is positive.
    const bool keepAlives = _line && _options.keepAliveInterval.count() > 0;
    if (keepAlives && now >= _nextKeepAlive) {
        _nextKeepAlive = now + _options.keepAliveInterval;
        // The schedule advances even when a keep-alive is still unanswered, so none pile up.
        if (!_keepAliveOutstanding)
            _sendKeepAlive(_options.confirmationTimeout, [](bool) {});
    }
    _writeLine(now);
    {
        std::lock_guard<std::mutex> lock(_statusMutex);
        _stats.line = _session.stats();
    }

    // The poll sleeps until the earliest of the session's deadline, the next keep-alive, the first
    // timer and the next output.
    std::optional<Clock::time_point> deadline = _session.nextDeadline();
    const auto consider = [&deadline](Clock::time_point t) {
        if (!deadline || t < *deadline)
            deadline = t;
    };
    if (keepAlives)
        consider(_nextKeepAlive);
    if (!_timers.empty())
        consider(_timers.begin()->first);
    // While writes are blocked, POLLOUT wakes the loop instead of the output time.
    if (const auto output = _session.nextOutputTime(); output && !_lineBlocked)
        consider(*output);

    pollfd fds[2] = {{_wakeFd, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (_line) {
        fds[1] = {_line->master(), static_cast<short>(POLLIN | (_lineBlocked ? POLLOUT : 0)), 0};
        count = 2;
    }
    if (poll(fds, count, pollTimeout(deadline)) < 0) {
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
        return;
    }

    // Reading resets the eventfd counter, so one read clears any number of wakes.
    if (fds[0].revents & POLLIN) {
        uint64_t wakes;
        (void)!read(_wakeFd, &wakes, sizeof(wakes));
    }
    if (count == 2) {
        if (fds[1].revents & POLLOUT)
            _lineBlocked = false;
        // Hang-up and error go to _readLine as well, where the failed read unplugs the line.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
            _readLine(Clock::now());
    }
}

void TerminalSimulator::_call(std::function<void()> action)
{
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(action));
    std::future<void> done = task->get_future();
    {
        std::lock_guard<std::mutex> lock(_commandsMutex);
        // The action runs inline when there is no thread, or when this is the thread; queuing it
        // there would wait on itself until callBound.
        if (!_running || std::this_thread::get_id() == _thread.get_id()) {
            (*task)();
        } else {
            _commands.push_back([task] { (*task)(); });
            _wake();
        }
    }
    if (done.wait_for(callBound) != std::future_status::ready)
        throw std::runtime_error("terminal simulator does not respond");
    try {
        // get rethrows the action's own exceptions; future_error means stop discarded the task.
        done.get();
    } catch (const std::future_error&) {
        // stopped before it ran
    }
}

std::future<bool> TerminalSimulator::_submitAsync(std::function<void(LineSession::Completion)> submit)
{
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> result = promise->get_future();
    std::lock_guard<std::mutex> lock(_commandsMutex);
    if (!_running) {
        // When not running, the send fails at once rather than waiting for sendBound.
        promise->set_value(false);
        return result;
    }
    _commands.push_back([submit = std::move(submit), promise] {
        // The promise is shared, so it outlives the command and is set by the completion whenever
        // the session reports.
        submit([promise](bool acknowledged) { promise->set_value(acknowledged); });
    });
    _wake();
    return result;
}

bool TerminalSimulator::_outcome(std::future<bool> result)
{
    // A send with no outcome within sendBound counts as failed.
    if (result.wait_for(sendBound) != std::future_status::ready)
        return false;
    try {
        return result.get();
    } catch (const std::future_error&) {
        return false; // stopped before it was sent
    }
}

void TerminalSimulator::_wake()
{
    const uint64_t one = 1;
    (void)!write(_wakeFd, &one, sizeof(one));
}

void TerminalSimulator::_submit(Bytes message, LineSession::Completion done)
{
    if (!_line) {
        // With no line, the message fails at once and is not queued in the session.
        done(false);
        return;
    }
    _session.submit(std::move(message), std::move(done), Clock::now());
}

void TerminalSimulator::_submitInOrder(std::shared_ptr<std::deque<Bytes>> messages, LineSession::Completion done)
{
    if (messages->empty()) {
        // An empty list, or the end of one, reports true.
        done(true);
        return;
    }
    Bytes next = std::move(messages->front());
    messages->pop_front();
    // Each later message is submitted only from the previous one's completion.
    _submit(std::move(next), [this, messages, done = std::move(done)](bool acknowledged) mutable {
        if (acknowledged)
            _submitInOrder(std::move(messages), std::move(done));
        else
            done(false); // the rest would arrive out of order
    });
}

void TerminalSimulator::_runDueTimers(Clock::time_point now)
{
    while (!_timers.empty() && _timers.begin()->first <= now) {
        // Erased before running, so an action may schedule further timers; equal due times run in
        // the order they were added.
        std::function<void()> action = std::move(_timers.begin()->second);
        _timers.erase(_timers.begin());
        action();
    }
}

void TerminalSimulator::_sendKeepAlive(std::optional<int> confirmationTimeout, LineSession::Completion done)
{
    // Remembered so that _checkKeepAliveAnswer judges the answer against this keep-alive's
    // request.
    _expectedTimeout = announcedTimeout(confirmationTimeout);
    _keepAliveOutstanding = true;
    {
        std::lock_guard<std::mutex> lock(_statusMutex);
        ++_stats.keepAlivesSent;
    }
    _submit(keepAlive(confirmationTimeout), [this, done = std::move(done)](bool acknowledged) {
        // Cleared on any outcome, so the periodic keep-alives can resume.
        _keepAliveOutstanding = false;
        if (!acknowledged && !_stopping)
            log("keep-alive not acknowledged");
        done(acknowledged);
    });
}

void TerminalSimulator::_deliver(Bytes bytes)
{
    std::optional<TunnelMessage> message = TunnelMessage::parse(bytes);
    if (!message) {
        log("dropped " + std::to_string(bytes.size()) + " bytes that hold no tunnel message");
        return;
    }
    // Every PMT_EVENT_ACCESS is checked, even one a handler later consumes.
    if (message->type == Proxy::PMT_EVENT_ACCESS)
        _checkKeepAliveAnswer(*message);
    // Handlers are asked in the order they were added; the first that returns true consumes the
    // message.
    for (const MessageHandler& handler : _handlers)
        if (handler(*message))
            return;
    {
        std::lock_guard<std::mutex> lock(_inboxMutex);
        _inbox.push_back(std::move(*message));
    }
    _inboxSignal.notify_all();
}

void TerminalSimulator::_checkKeepAliveAnswer(const TunnelMessage& message)
{
    std::string fault;
    // An empty payload is the service's probe and is not checked.
    if (!message.payload.empty())
        fault = proxyInformationFault(message.payload, _expectedTimeout);
    {
        std::lock_guard<std::mutex> lock(_statusMutex);
        if (message.payload.empty())
            ++_stats.probes;
        else if (fault.empty())
            ++_stats.keepAliveAnswers;
        else
            ++_stats.badKeepAliveAnswers;
    }
    if (!fault.empty())
        log("keep-alive answer is wrong: " + fault);
}

void TerminalSimulator::_readLine(Clock::time_point now)
{
    uint8_t buffer[4096];
    // Reads until the master has nothing more (EAGAIN) or the line is lost.
    while (_line) {
        const ssize_t n = read(_line->master(), buffer, sizeof(buffer));
        if (n > 0) {
            _session.onInput(buffer, static_cast<std::size_t>(n), now);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            // End of file or any other error closes the line.
            _unplug(std::string("line lost: ") + (n == 0 ? "end of file" : std::strerror(errno)));
            return;
        }
    }
}

void TerminalSimulator::_writeLine(Clock::time_point now)
{
    while (_line && !_lineBlocked) {
        // Writing stops when the session has nothing due or the write would block.
        const auto output = _session.outputDue(now);
        if (!output)
            return;
        const ssize_t n = write(_line->master(), output->first, output->second);
        // A partial write consumes only the bytes written; the rest goes out on the next
        // iteration.
        if (n > 0)
            _session.consumeOutput(static_cast<std::size_t>(n));
        else if (n == 0 || errno == EAGAIN)
            _lineBlocked = true; // the service does not read; wait until it does
        else if (errno != EINTR)
            _unplug(std::string("line lost: ") + std::strerror(errno));
    }
}

void TerminalSimulator::_plugIn()
{
    // A second plug-in keeps the present line.
    if (_line)
        return;
    _line = std::make_unique<PseudoTerminal>(_options.linkPath);
    {
        std::lock_guard<std::mutex> lock(_statusMutex);
        _slavePath = _line->slavePath();
    }
    log("terminal on " + _line->slavePath() + (_options.linkPath.empty() ? "" : " linked as " + _options.linkPath));
}

void TerminalSimulator::_unplug(const std::string& why)
{
    // The session and keep-alive state are reset even when no line is open.
    _session.reset();
    _lineBlocked = false;
    _keepAliveOutstanding = false;
    if (!_line)
        return;
    _line.reset();
    {
        std::lock_guard<std::mutex> lock(_statusMutex);
        _slavePath.clear();
        // The statistics pick up the reset session at once, not after the next pass.
        _stats.line = _session.stats();
    }
    log("line closed: " + why);
}

void TerminalSimulator::log(const std::string& line) const
{
    if (_options.log)
        _options.log(line);
}

} // namespace terminal_sim
