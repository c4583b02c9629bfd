/*
 * Serves the cashier's HTTP requests that arrive through the simulator's tunnel. Each request
 * becomes an Operation, which is declined, approved locally, or sent to the processing host over a
 * host connection. Time-outs and delayed steps carry the operation's number and act only while it
 * is still current. _finish turns the verdict into an HTTP answer and either delivers it in
 * chunks, offering again until the service takes them, or holds it back until the next request
 * arrives. The scenario and late-answer switches are shared with other threads under
 * _scenarioMutex; everything else stays on the simulator's thread.
 */
#include "tools/terminal-sim/PaymentApplication.h"

namespace terminal_sim {

namespace {

// A terminal keeps an answer the line did not take (unplugged, or the service
// did not acknowledge it) and offers it again until a new cashier request
// replaces the operation.
constexpr std::chrono::seconds answerRetryPeriod{1};
// Counted from when _answer is called: with a one-second retry period, an answer the line keeps
// refusing is offered about sixty times.
constexpr std::chrono::seconds answerKeptFor{60};

// Host connection ids stay below the listener's.
constexpr uint64_t lastHostId = firstListenerId - 1;

std::string describe(const PaymentRequest& request)
{
    const std::string amount = request.member("amount");
    // Worked example: a sale with amount "1000" gives "sale of 1000"; without an amount, only the
    // operation name.
    return request.operation + (amount.empty() ? "" : " of " + amount);
}

Bytes textBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace

PaymentApplication::PaymentApplication(TerminalSimulator& simulator, PaymentOptions options)
    : _simulator(simulator), _options(std::move(options))
{
    // The handler returns whether it consumed the message; messages it does not claim are left to
    // the simulator's other handlers.
    _simulator.addMessageHandler([this](const TunnelMessage& message) { return _handle(message); });
}

PaymentApplication::~PaymentApplication()
{
    // The simulator's thread calls into this object, so it is stopped before any member is
    // destroyed.
    _simulator.stop();
}

void PaymentApplication::setScenario(Scenario scenario)
{
    std::lock_guard<std::mutex> lock(_scenarioMutex);
    _scenario = std::move(scenario);
}

void PaymentApplication::setLateAnswers(double probability, uint32_t seed)
{
    std::lock_guard<std::mutex> lock(_scenarioMutex);
    _lateProbability = probability;
    _lateRandom.seed(seed);
}

bool PaymentApplication::cancelOperation()
{
    if (!_operation)
        return false;
    // Goes through _finish like any verdict, so the host connection is closed and the refusal may
    // also be held back.
    _finish(refusal(response_code::cancelled, "Operation cancelled"));
    return true;
}

bool PaymentApplication::_handle(const TunnelMessage& message)
{
    // All cashier data is taken here, whatever its connection.
    if (message.type == Proxy::PMT_EVENT_DATA) {
        _onCashierData(message);
        return true;
    }
    // Host messages are claimed only for the current operation's open connection; those of closed
    // or older connections are not.
    if (_operation && _operation->hostId != 0 && message.connectionId == _operation->hostId) {
        _onHostMessage(message);
        return true;
    }
    return false;
}

void PaymentApplication::_onCashierData(const TunnelMessage& message)
{
    // Only one request is read per cashier connection, so a request always comes with a new
    // connection id, and a new id gets a fresh reader.
    if (message.connectionId != _cashierId) {
        // The service serves one cashier connection at a time, so the one
        // before is gone, and with it whoever waited for an answer.
        if (_operation) {
            _simulator.log("cashier: " + describe(_operation->request) + " abandoned for a new cashier connection");
            _closeHostConnection();
            _operation.reset();
        }
        _cashierId = message.connectionId;
        _reader.emplace();
    }
    if (!_reader) {
        _simulator.log("cashier: ignored " + std::to_string(message.payload.size()) +
                       " bytes after the request of connection " + std::to_string(message.connectionId));
        return;
    }
    try {
        // The reader returns nothing until a whole request has arrived.
        const std::optional<HttpRequest> http = _reader->feed(message.payload);
        if (!http)
            return;
        // The reader is dropped once the request is read, so any further bytes on this connection
        // are ignored.
        _reader.reset();
        _start(readPaymentRequest(*http));
    } catch (const HttpError& e) {
        _reader.reset();
        _simulator.log(std::string("cashier: request refused: ") + e.what());
        // A malformed request is answered at once: no operation is created and it is never held
        // back.
        _answer(message.connectionId, httpAnswer(e));
    }
}

void PaymentApplication::_start(PaymentRequest request)
{
    Scenario scenario;
    {
        std::lock_guard<std::mutex> lock(_scenarioMutex);
        // The scenario is copied under the lock, so a change from another thread cannot alter an
        // operation already under way.
        scenario = _scenario;
    }
    _simulator.log("cashier: " + describe(request) + " asked for");
    // A held-back answer leaves before anything happens to the new request, even one that will
    // never be answered.
    _sendLateAnswer();
    // No operation is recorded, so this request never gets an answer.
    if (scenario.neverAnswer) {
        _simulator.log("cashier: " + describe(request) + " left unanswered");
        return;
    }
    // Each operation gets the next number, and the decline code is taken when the request arrives.
    _operation = Operation{++_operations, *_cashierId, std::move(request), scenario.declineCode, 0, {}};
    if (scenario.answerDelay.count() <= 0) {
        _proceed();
        return;
    }
    const unsigned number = _operation->number;
    // Guarded by the number, so an operation that was cancelled or replaced during the delay does
    // not proceed.
    _simulator.schedule(scenario.answerDelay, [this, number] {
        if (_current(number))
            _proceed();
    });
}

void PaymentApplication::_proceed()
{
    const Operation& operation = *_operation;
    // The checks run in order: the scenario's decline, then local approval of operations the host
    // does not decide, then the host when one is configured, else the local approver.
    if (!operation.declineCode.empty())
        _finish(refusal(operation.declineCode, "Declined"));
    else if (!needsAuthorisation(operation.request))
        _finish(approval());
    else if (_options.processingHost)
        _openHostConnection();
    else
        _finish(_approver.approve());
}

void PaymentApplication::_openHostConnection()
{
    const HostAddress& host = *_options.processingHost;
    // Ids cycle from 1 to lastHostId and never reach 0, which marks no connection. For example, 0
    // becomes 1, and lastHostId wraps back to 1.
    _lastHostId = _lastHostId % lastHostId + 1;
    Operation& operation = *_operation;
    operation.hostId = _lastHostId;
    _simulator.log("cashier: asking the processing host " + host.ip + ":" + std::to_string(host.port) +
                   " over connection " + std::to_string(operation.hostId));
    _simulator.sendAsync(connectionRequest(operation.hostId, host.ip, host.port, _options.connectTimeoutSeconds,
                                           _simulator.options().serialNumber));
    const unsigned number = operation.number;
    _simulator.schedule(_options.authorisationTimeout, [this, number] {
        // Fires authorisationTimeout after the connection request. A finished or replaced
        // operation fails the check and the time-out does nothing.
        if (_current(number) && _operation->hostId != 0)
            _finish(refusal(response_code::hostUnavailable, "No answer from the processing host"));
    });
}

void PaymentApplication::_onHostMessage(const TunnelMessage& message)
{
    Operation& operation = *_operation;
    if (const std::optional<int> status = message.connectionStatus()) {
        if (*status == statusConnected) {
            // The authorisation request goes out only once the service reports the connection
            // open, split into chunks sent in order.
            const Bytes request = textBytes(authorisationRequest(operation.request));
            _simulator.sendInOrderAsync(dataMessages(Proxy::PMT_SEND_DATA, operation.hostId, request, dataChunk));
        } else if (*status == statusClosed) {
            // Set to 0 before _finish, so no close is sent for a connection the service already
            // closed.
            operation.hostId = 0; // closed by the service already
            _finish(refusal(response_code::hostUnavailable, message.type == Proxy::PMT_CONNECTION_RESULT
                                                                 ? "Processing host unreachable"
                                                                 : "The processing host closed the connection"));
        }
        return;
    }
    const std::optional<Bytes> data = message.connectionData();
    if (!data)
        return;
    // Host data is collected until the first newline, and only that line is read as the answer.
    operation.hostAnswer.append(data->begin(), data->end());
    const std::size_t end = operation.hostAnswer.find('\n');
    if (end != std::string::npos)
        _finish(readAuthorisationAnswer(operation.hostAnswer.substr(0, end)));
    else if (operation.hostAnswer.size() > maxAuthorisationLine)
        _finish(refusal(response_code::hostUnavailable, "The processing host's answer is too long"));
}

void PaymentApplication::_finish(const Authorisation& verdict)
{
    // This must come before _operation.reset, because _closeHostConnection reads the operation's
    // host id.
    _closeHostConnection();
    const Operation& operation = *_operation;
    _simulator.log("cashier: " + describe(operation.request) + " answered " + verdict.responseCode + " " +
                   verdict.responseDescription);
    const Bytes http = httpAnswer(answerFor(operation.request, verdict));
    if (_holdBack()) {
        _simulator.log("cashier: answer to connection " + std::to_string(operation.cashierId) + " held back");
        // There is one slot, emptied by _sendLateAnswer at each new request.
        _lateAnswer = LateAnswer{operation.cashierId, http};
        ++_answersHeldBack;
    } else {
        _answer(operation.cashierId, http);
    }
    _operation.reset();
}

bool PaymentApplication::_holdBack()
{
    std::lock_guard<std::mutex> lock(_scenarioMutex);
    // A number is drawn only while the switch is on, so the seeded sequence advances only for
    // answers that could be held back.
    return _lateProbability > 0 && std::uniform_real_distribution<double>(0, 1)(_lateRandom) < _lateProbability;
}

void PaymentApplication::_sendLateAnswer()
{
    if (!_lateAnswer)
        return;
    _simulator.log("cashier: late answer to connection " + std::to_string(_lateAnswer->cashierId) +
                   " sent after the request of connection " + std::to_string(*_cashierId));
    // Ahead of the new operation's answer; not offered again, as its
    // connection is no longer the newest.
    _answer(_lateAnswer->cashierId, _lateAnswer->http);
    _lateAnswer.reset();
    ++_lateAnswersSent;
}

void PaymentApplication::_closeHostConnection()
{
    if (!_operation || _operation->hostId == 0)
        return;
    _simulator.sendAsync(connectionStatus(_operation->hostId, Proxy::PMT_CONNECTION_CONTROL, statusClosed,
                                          _simulator.options().serialNumber));
    _operation->hostId = 0;
}

void PaymentApplication::_answer(uint64_t cashierId, const Bytes& http)
{
    // The answer is split into chunks of dataChunk bytes. The shared deque lets each retry resume
    // with the first chunk not yet taken.
    const std::vector<Bytes> messages = dataMessages(Proxy::PMT_EVENT_DATA, cashierId, http, dataChunk);
    _deliverAnswer(cashierId, std::make_shared<std::deque<Bytes>>(messages.begin(), messages.end()),
                   std::chrono::steady_clock::now() + answerKeptFor);
}

void PaymentApplication::_deliverAnswer(uint64_t cashierId, std::shared_ptr<std::deque<Bytes>> rest,
                                        std::chrono::steady_clock::time_point giveUpAt)
{
    if (rest->empty())
        return;
    // Each chunk taken moves on to the next. A refused chunk is dropped once a newer cashier
    // connection exists or the deadline has passed; otherwise it is offered again after
    // answerRetryPeriod.
    _simulator.sendFromThread(rest->front(), [this, cashierId, rest, giveUpAt](bool taken) {
        if (taken) {
            rest->pop_front();
            _deliverAnswer(cashierId, rest, giveUpAt);
        } else if (_cashierId != cashierId) {
            _simulator.log("cashier: answer to connection " + std::to_string(cashierId) + " dropped for a newer one");
        } else if (std::chrono::steady_clock::now() >= giveUpAt) {
            _simulator.log("cashier: answer to connection " + std::to_string(cashierId) + " not delivered, given up");
        } else {
            _simulator.log("cashier: answer to connection " + std::to_string(cashierId) + " not taken, offered again");
            _simulator.schedule(answerRetryPeriod, [this, cashierId, rest, giveUpAt] {
                // This is checked again when the retry fires, because a new cashier connection may
                // have arrived during the wait.
                if (_cashierId == cashierId)
                    _deliverAnswer(cashierId, rest, giveUpAt);
            });
        }
    });
}

bool PaymentApplication::_current(unsigned number) const
{
    return _operation && _operation->number == number;
}

} // namespace terminal_sim
