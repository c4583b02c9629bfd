#include "service/CashierChannel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "LibMisc/ByteArray.h"
#include "LibMisc/LocalPeer.h"
#include "LibMisc/ServiceCounters.h"
#include "logging/LineBatch.h"
#include "logging/Logger.h"
#include "protocol/ProxyProtokol.h"
#include "serial/SerialPortTransport.h"
#include "link/TerminalLink.h"
#include "service/HttpRequestFraming.h"
#include "service/ProxyState.h"
#include "service/SettingsInUse.h"

namespace {

using kiv_proxy::HttpRequestFraming;
using Lock = std::lock_guard<std::recursive_mutex>;

constexpr size_t kReceiveBufferSize = 64000;
// No POS connection holds the operation longer, however it sends: a sale
// waits minutes for the customer, never ten.
constexpr std::chrono::seconds kConnectionLimit{600};
// The first byte must come within this, and each chunk of a request begun
// within the chunk time-out; a complete request waits for its answer.
std::atomic<int> gFirstByteSeconds{kiv_proxy::kDefaultCashierRequestSeconds};
std::atomic<int> gChunkSeconds{kiv_proxy::kDefaultCashierChunkSeconds};
constexpr std::chrono::seconds kMaxWait{5};
// POS connections served or waiting at once; more are closed at once.
constexpr size_t kMaxConnections = 16;

using logger::log;

// Connections waiting for the operation; guarded by operation_in_process_access.
std::vector<kiv_proxy::PeerSocket*> gWaiting;
// Set once by a stop; guarded by operation_in_process_access.
bool gRefusing = false;
// Signalled when an operation ends after the stop began.
const int gOperationEnded = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

bool refusing()
{
    Lock lock(operation_in_process_access);
    return gRefusing;
}

// Wakes every connection waiting for the operation.
void wakeWaiting()
{
    for (kiv_proxy::PeerSocket* waiting : gWaiting)
        waiting->interrupt();
}

// Tests and sets the operation flag in one step, so two connections never
// both take up their operation; none is taken up once the service stops.
bool beginOperation()
{
    Lock lock(operation_in_process_access);
    if (_lastOperationInProcess || gRefusing)
        return false;
    _lastOperationInProcess = true;
    kiv_proxy::markSince(kiv_proxy::Since::OperationInProcess);
    return true;
}

// Frees the operation and wakes every connection waiting for it.
void endOperation()
{
    Lock lock(operation_in_process_access);
    _lastOperationInProcess = false;
    kiv_proxy::clearSince(kiv_proxy::Since::OperationInProcess);
    wakeWaiting();
    if (gRefusing)
        (void)::eventfd_write(gOperationEnded, 1);
}

// The operation taken up, freed on every way out of the serving.
class OperationTaken {
public:
    OperationTaken() = default;
    ~OperationTaken() { endOperation(); }
    OperationTaken(const OperationTaken&) = delete;
    OperationTaken& operator=(const OperationTaken&) = delete;
};

void logRefusedByStop()
{
    log()->warn("[Event client] The service is stopping, close connection");
    kiv_proxy::count(kiv_proxy::Counted::OperationRefusedBusy);
}

// Counts a connection among the waiting ones for as long as it lives.
class WaitingForOperation {
public:
    explicit WaitingForOperation(kiv_proxy::PeerSocket& peer) : _peer(peer)
    {
        Lock lock(operation_in_process_access);
        gWaiting.push_back(&_peer);
    }
    ~WaitingForOperation()
    {
        Lock lock(operation_in_process_access);
        gWaiting.erase(std::find(gWaiting.begin(), gWaiting.end(), &_peer));
    }
    WaitingForOperation(const WaitingForOperation&) = delete;
    WaitingForOperation& operator=(const WaitingForOperation&) = delete;

private:
    kiv_proxy::PeerSocket& _peer;
};

// What a connection receives into; not cleared, only what was received is read.
struct ReceiveBuffer {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[kReceiveBufferSize]};
    static constexpr size_t size = kReceiveBufferSize;
};

// A chunk that is there already: its count, 0 when the POS closed, -1 when
// the connection failed; nothing when no byte is waiting.
std::optional<int> receiveArrived(kiv_proxy::PeerSocket& peer, ReceiveBuffer& buffer)
{
    const ssize_t received = peer.receive(buffer.bytes.get(), buffer.size);
    if (received >= 0)
        return static_cast<int>(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return std::nullopt;
    return -1;
}

// Waits on the POS connection; the lines held by the connection's batch are
// written first, so none waits with it.
kiv_proxy::PeerSocket::Event waitOnPos(kiv_proxy::PeerSocket& peer, std::chrono::milliseconds timeout)
{
    logger::writeBatchedLines();
    return peer.wait(timeout);
}

// One chunk from the POS before `deadline`: the count; 0 when the POS
// closed; -1 when the connection failed or was closed; -2 on time-out.
int receiveChunk(kiv_proxy::PeerSocket& peer, ReceiveBuffer& buffer, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        switch (waitOnPos(peer, std::max(left, std::chrono::milliseconds(0)))) {
        case kiv_proxy::PeerSocket::Event::Closed:
            return -1;
        case kiv_proxy::PeerSocket::Event::TimedOut:
            return -2;
        case kiv_proxy::PeerSocket::Event::Interrupted:
            continue;
        case kiv_proxy::PeerSocket::Event::Readable:
            if (const auto received = receiveArrived(peer, buffer))
                return *received;
            break;
        }
    }
}

// The first chunk of a connection, which must come within the request time-out.
int receiveFirstChunk(kiv_proxy::PeerSocket& peer, ReceiveBuffer& buffer)
{
    const std::chrono::seconds timeout(gFirstByteSeconds.load());
    const int received = receiveChunk(peer, buffer, std::chrono::steady_clock::now() + timeout);
    if (received == -2) {
        log()->warn("[Event client] Nothing received within {} s, close connection", timeout.count());
        kiv_proxy::count(kiv_proxy::Counted::OperationClosedWithError);
    }
    return received;
}

// Waits up to five seconds from `start` for the running operation to end,
// woken the moment it does. True when this connection has taken it up.
bool waitForOperation(kiv_proxy::PeerSocket& peer, std::chrono::steady_clock::time_point start)
{
    using Event = kiv_proxy::PeerSocket::Event;
    log()->info("[Event client] Last operation in process, start waiting");
    const auto deadline = start + kMaxWait;
    const WaitingForOperation waiting(peer);
    for (;;) {
        if (beginOperation())
            return true;
        if (refusing()) {
            logRefusedByStop();
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const Event event = waitOnPos(peer, left);
        // More bytes or a hang-up from a waiting client ends its wait.
        if (event == Event::Readable || event == Event::Closed) {
            log()->info("[Event client] Client socket close connection");
            return false;
        }
    }
    log()->info("[Event client] Last operation still in process, close connection");
    kiv_proxy::count(kiv_proxy::Counted::OperationRefusedBusy);
    return false;
}

void logReceived(int received) { log()->info("[Event client] Receive message size: {}", received); }

enum class Forwarded {
    Written,
    NotWritten, // surely not on the line: nothing will answer it
    Unknown,    // the terminal may have it: its answer may still come
};

// Forwards one chunk to the terminal.
Forwarded forwardToTerminal(uint64_t reference, const unsigned char* chunk, size_t length)
{
    Proxy::DataProtokol message(reference, Proxy::PMT_EVENT_DATA);
    message.setData(LibMisc::ByteArray(chunk, length));
    std::string error = "no serial port";
    auto result = kiv_proxy::TerminalLink::Result::Refused;
    try {
        const auto packed = kiv_proxy::TerminalLink::pack(message);
        if (logger::Log::isHexDumpEnable())
            log()->info("[Event client] Write to terminal: {}", kiv_proxy::HexDump16ToString(packed.data(), packed.size()));
        // Its lines go out while the terminal takes the chunk (see TerminalLink::write).
        result = terminalLink().write(packed, &error);
        if (result == kiv_proxy::TerminalLink::Result::Written)
            return Forwarded::Written;
        if (result == kiv_proxy::TerminalLink::Result::NoTransport)
            log()->warn("[Event client] SerialPort pointer is empty");
    } catch (const std::exception& e) {
        error = e.what();
    }
    log()->error("[Event client] SerialPort write PMT_EVENT_DATA error: {}", error);
    if (result == kiv_proxy::TerminalLink::Result::Failed)
        return Forwarded::Unknown;
    // A chunk the terminal never got would leave the POS waiting for an answer.
    kiv_proxy::count(kiv_proxy::Counted::OperationClosedWithError);
    return Forwarded::NotWritten;
}

std::optional<int> eventClientLoop(kiv_proxy::PeerSocket& peer, uint64_t reference, ReceiveBuffer& buffer,
                                   std::optional<int> firstReceived, std::chrono::steady_clock::time_point closeAt);

// Serves the operation taken up, and frees it on every way out, before the
// caller logs: the POS may already have sent the next one.
std::optional<int> runOperation(const std::shared_ptr<kiv_proxy::PeerSocket>& peer, ReceiveBuffer& buffer,
                                std::optional<int> firstReceived)
{
    const OperationTaken taken;
    const auto takenAt = std::chrono::steady_clock::now();
    std::optional<int> last;
    try {
        const auto closeAt = takenAt + kConnectionLimit;
        const uint64_t reference = gCashierClient.begin(peer);
        last = eventClientLoop(*peer, reference, buffer, firstReceived, closeAt);
    } catch (const std::exception& e) {
        log()->error("[Event client] EventClient exception: {}", e.what());
        kiv_proxy::count(kiv_proxy::Counted::OperationClosedWithError);
    } catch (...) {
        log()->error("[Event client] EventClient unknown exception");
        kiv_proxy::count(kiv_proxy::Counted::OperationClosedWithError);
    }
    kiv_proxy::count(kiv_proxy::Counted::OperationServed);
    kiv_proxy::observeOperation(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - takenAt));
    gCashierClient.clear(peer);
    return last;
}

// `firstReceived`: the count of the first chunk when it is in the buffer already.
void serveOperation(const std::shared_ptr<kiv_proxy::PeerSocket>& peer, ReceiveBuffer& buffer,
                    std::optional<int> firstReceived)
{
    if (const auto last = runOperation(peer, buffer, firstReceived))
        logReceived(*last);
    log()->info("[Event client] Close event client connection");
}

// Ends a connection whose request cannot be served: logged and counted as
// an error. The POS hears why when no answer of the terminal can be on its
// way yet (no request of the connection was complete).
void closeUnserved(kiv_proxy::PeerSocket& peer, const HttpRequestFraming& framing, const std::string& why,
                   const char* answer)
{
    log()->warn("[Event client] {}, close connection", why);
    kiv_proxy::count(kiv_proxy::Counted::OperationClosedWithError);
    if (answer && framing.completed() == 0) {
        const std::string reply = std::string("HTTP/1.1 ") + answer +
            "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        (void)peer.send(reply.data(), reply.size());
    }
}

// What ended the loop when the POS did (0 closed, -1 failed; logged by the
// caller); nothing when the connection was ended here or a chunk could not
// be forwarded.
std::optional<int> eventClientLoop(kiv_proxy::PeerSocket& peer, uint64_t reference, ReceiveBuffer& buffer,
                                   std::optional<int> firstReceived, std::chrono::steady_clock::time_point closeAt)
{
    using Clock = std::chrono::steady_clock;
    log()->info("[Event client] Run listen socket");
    HttpRequestFraming framing;
    int received = firstReceived ? *firstReceived : receiveFirstChunk(peer, buffer);
    while (received >= 1) {
        logReceived(received);
        if (framing.feed(buffer.bytes.get(), static_cast<size_t>(received)) == HttpRequestFraming::State::Bad) {
            closeUnserved(peer, framing, "Bad request (" + framing.error() + ")", "400 Bad Request");
            return std::nullopt;
        }
        // After an unknown outcome the POS keeps waiting for the answer the
        // terminal may still send, while its connection lasts.
        if (forwardToTerminal(reference, buffer.bytes.get(), static_cast<size_t>(received)) == Forwarded::NotWritten)
            return std::nullopt;
        // A request being sent must keep coming; a complete one may wait for
        // its answer as long as the connection may last.
        const bool midRequest = framing.state() == HttpRequestFraming::State::InRequest;
        const std::chrono::seconds chunkLimit(gChunkSeconds.load());
        const auto deadline = midRequest ? std::min(closeAt, Clock::now() + chunkLimit) : closeAt;
        received = receiveChunk(peer, buffer, deadline);
        if (received != -2)
            continue;
        if (deadline < closeAt) {
            closeUnserved(peer, framing,
                          "Request incomplete, nothing more of it within " + std::to_string(chunkLimit.count()) + " s",
                          "408 Request Timeout");
        } else {
            closeUnserved(peer, framing, "Connection open " + std::to_string(kConnectionLimit.count()) + " s", nullptr);
        }
        return std::nullopt;
    }
    return received;
}

// True when an operation was served.
bool serveConnectionLines(int fd)
{
    log()->info("[Event client] =============== Operation start ===============");
    // The thread's connections one after another wake their waits through
    // one eventfd: none is made and closed per sale.
    thread_local std::shared_ptr<kiv_proxy::PeerSocket::WakeEvent> wake;
    std::shared_ptr<kiv_proxy::PeerSocket> peer;
    try {
        if (!wake)
            wake = kiv_proxy::PeerSocket::WakeEvent::make();
        // Accepted non-blocking: the cashier port's loop takes them so.
        peer = std::make_shared<kiv_proxy::PeerSocket>(fd, "[Event client] POS connection",
                                                       kiv_proxy::PeerSocket::Limits{}, wake);
    } catch (const std::exception& e) {
        close(fd);
        log()->error("[Event client] EventClient exception: {}", e.what());
        kiv_proxy::count(kiv_proxy::Counted::OperationClosedWithError);
        return false;
    }
    ReceiveBuffer buffer;
    // The request usually comes with the connection: no wait for it then.
    std::optional<int> firstReceived = receiveArrived(*peer, buffer);
    if (!beginOperation()) {
        // Closed before a byte of it is sent on: the POS knows nothing went out.
        if (refusing()) {
            logRefusedByStop();
            return false;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!firstReceived)
            firstReceived = receiveFirstChunk(*peer, buffer);
        if (*firstReceived <= 0)
            return false;
        if (!waitForOperation(*peer, start))
            return false;
    }
    serveOperation(peer, buffer, firstReceived);
    log()->info("[Event client] =============== Operation end ===============");
    return true;
}

void serveConnection(int fd)
{
    bool served = false;
    {
        // The lines of an operation go out together: before each wait (on the
        // POS, or on the terminal once a chunk is out), and at its end.
        const logger::LineBatch batch;
        served = serveConnectionLines(fd);
    }
    // Between operations, so that none waits for the file.
    if (served)
        gCashierClient.drawAhead();
}

} // namespace

void eventSocketOnAccept(int fd, const sockaddr_in&) { serveConnection(fd); }

void startCashierChannel(kiv_proxy::AcceptLoop& cashierPort)
{
    // A POS connects for each operation: the thread that accepts it serves it.
    cashierPort.startServing(kMaxConnections, [](int fd, const std::optional<std::string>& noThread) {
        if (noThread) {
            log()->error("[Event client] Cannot start the connection thread, closing connection: {}", *noThread);
            kiv_proxy::count(kiv_proxy::Counted::OperationClosedWithError);
        } else {
            kiv_proxy::logRefusedConnection("[Event client]", fd, std::to_string(kMaxConnections) + " connections already");
            kiv_proxy::count(kiv_proxy::Counted::OperationRefusedBusy);
        }
        close(fd);
    });
}

void refuseNewOperations()
{
    Lock lock(operation_in_process_access);
    gRefusing = true;
    wakeWaiting();
}

bool operationInProcess()
{
    Lock lock(operation_in_process_access);
    return _lastOperationInProcess;
}

int operationEndedFd() { return gOperationEnded; }

void setCashierRequestTimeout(int seconds)
{
    gFirstByteSeconds = kiv_proxy::cashierRequestTimeoutInUse(seconds);
}

void setCashierChunkTimeout(int seconds) { gChunkSeconds = kiv_proxy::cashierChunkTimeoutInUse(seconds); }
