#include "service/Dispatcher.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <string>
#include <typeinfo>
#include <vector>

#include "LibMisc/CCode/Bytes.h"
#include "LibMisc/ServiceCounters.h"
#include "LibMisc/json.h"
#include "config/ProxyConfig.h"
#include "logging/LineBatch.h"
#include "logging/Logger.h"
#include "protocol/ProxyProtokol.h"
#include "serial/SerialPortTransport.h"
#include "link/TerminalLink.h"
#include "service/HostConnections.h"
#include "service/ProxyState.h"
#include "service/SettingsInUse.h"
#include "service/SystemdNotify.h"
#include "tunnel/BlThread.h"
#include "tunnel/ConnectionIDHolder.h"

namespace {

using kiv_proxy::HostConnections;

constexpr size_t kReadBufferSize = 64064;
constexpr size_t kPacketNumberSize = 4;
constexpr int kStatusConnected = 0;
constexpr int kStatusClosed = -3;
constexpr int kMinKeepAliveTimeout = 101;
constexpr int kMaxKeepAliveTimeout = 9999;
// A keep-alive that is not JSON is quoted in the log up to this many bytes.
constexpr size_t kQuotedKeepAlive = 64;
constexpr int kListenerKind = kiv_proxy::ConnectionIDHolder::kListenerConnection;
constexpr int kHostKind = kiv_proxy::ConnectionIDHolder::kHostConnection;
const char* const kSerialNumber = "123456789";

using logger::log;

kiv_proxy::ConnectionIDHolder& registry() { return kiv_proxy::ConnectionIDHolder::getManager(); }

// The terminal hears of the close through the reply writer: this thread
// alone reads the confirmation the write awaits.
void postCloseNotification(uint64_t id)
{
    Proxy::CmdProtokol notice(id, Proxy::PMT_CONNECTION_CONTROL, kSerialNumber);
    notice.addConnectionStatus(kStatusClosed);
    terminalLink().post(notice, "[Lan service] SerialPort write CLOSE CONNECTION error: ");
}

// Host data that cannot be delivered ends its connection, whose thread tells
// the terminal; one that had ended already is told of here.
void reportHostDelivery(uint64_t id, int result)
{
    if (result == HostConnections::kSent)
        return;
    log()->error("[SerialPort]: Error send data to client");
    if (result == HostConnections::kUnknown)
        postCloseNotification(id);
}

void sendHostPacket(uint64_t id, const LibMisc::ByteArray& payload)
{
    if (payload.size <= kPacketNumberSize) {
        log()->error("[SerialPort]: Error send data to client");
        return;
    }
    const auto number = static_cast<uint32_t>(ltools_bytesToull(payload.data, kPacketNumberSize));
    reportHostDelivery(
        id, hostConnections().sendPacket(id, number, payload.data + kPacketNumberSize, payload.size - kPacketNumberSize));
}

void handleConnectionData(const Proxy::DataProtokol& message)
{
    const uint64_t id = message.getConnectionId();
    const auto type = message.getTMessageType();
    log()->info(type == Proxy::PMT_SEND_DATA ? "[SerialPort]: PMT_SEND_DATA" : "[SerialPort]: PMT_SEND_DATA_CONTROL");
    const auto [known, kind] = registry().hasConnectionID(id);
    const LibMisc::ByteArray& payload = message.getData();
    if (!known) {
        log()->info("[SerialPort]: Client not found? id: {}. Send close", id);
        postCloseNotification(id);
    } else if (kind == kListenerKind) {
        const size_t skip = type == Proxy::PMT_SEND_DATA_CONTROL ? std::min(payload.size, kPacketNumberSize) : 0;
        if (g_BlThread)
            g_BlThread->onSendData(id, payload.data + skip, payload.size - skip);
    } else if (kind == kHostKind) {
        if (type == Proxy::PMT_SEND_DATA_CONTROL)
            sendHostPacket(id, payload);
        else
            reportHostDelivery(id, hostConnections().send(id, payload.data, payload.size));
    }
}

void handleSendResult(const Proxy::DataProtokol& message)
{
    log()->info("[SerialPort] PMT_SEND_DATA_RESULT");
    const LibMisc::ByteArray& payload = message.getData();
    const uint64_t result = ltools_bytesToull(payload.data, payload.size);
    if (result != 0) {
        hostConnections().close(message.getConnectionId());
        log()->error("[SerialPort] Error receive the send data result: {}", static_cast<int32_t>(result));
    }
}

void handleCashierData(const Proxy::DataProtokol& message)
{
    const LibMisc::ByteArray& payload = message.getData();
    gCashierClient.send(message.getConnectionId(), payload.data, payload.size);
    // After the answer is on its way: the POS does not wait for the log.
    log()->info("[SerialPort] PMT_EVENT_DATA");
}

// The confirmation time-out the terminal asks for in its keep-alive, if valid.
std::optional<int> requestedTimeout(const LibMisc::ByteArray& payload)
{
    const auto* text = reinterpret_cast<const char*>(payload.data);
    const std::string request = std::string(text, strnlen(text, payload.size));
    json::JSON parsed = json::JSON::Load(request);
    if (parsed.kind() != json::JSON::ObjectValue) {
        // The terminal's own bytes, and only their start: the payload may be long.
        log()->error("[SerialPort] Error parse keep alive : not a JSON object: {}",
            kiv_proxy::printableForLog(request.substr(0, kQuotedKeepAlive)));
        return std::nullopt;
    }
    if (!parsed.hasMember("confirmation_timeout"))
        return std::nullopt;
    const json::JSON& value = parsed["confirmation_timeout"];
    if (value.kind() != json::JSON::IntegerValue)
        return std::nullopt;
    const int64_t timeout = value.integerValue();
    if (timeout < kMinKeepAliveTimeout || timeout > kMaxKeepAliveTimeout)
        return std::nullopt;
    return static_cast<int>(timeout);
}

void handleKeepAlive(const Proxy::DataProtokol& message, LibMisc::ISerialPortTrasport& port, const ProxyConfig& config)
{
    log()->debug("[SerialPort] PMT_EVENT_ACCESS");
    int timeout = kiv_proxy::confirmationTimeoutInUse(config.getConfirmationTimeout());
    if (message.getData().size > 0) {
        if (const auto requested = requestedTimeout(message.getData())) {
            // Not under the serial lock: a writer holds it while it waits for
            // a confirmation that only this thread reads.
            port.setConfirmationTimeout(static_cast<unsigned>(*requested));
            timeout = *requested;
        }
    }
    Proxy::DataProtokol answer(message.getConnectionId(), Proxy::PMT_EVENT_ACCESS);
    answer.setData(LibMisc::ByteArray(config.getProxyInfo(timeout)));
    if (terminalLink().post(answer, "[SerialPort] Error send keep alive confirmation: ", false))
        kiv_proxy::count(kiv_proxy::Counted::KeepAliveAnswered);
}

void handleData(const Proxy::DataProtokol& message, LibMisc::ISerialPortTrasport& port, const ProxyConfig& config)
{
    switch (message.getTMessageType()) {
    case Proxy::PMT_SEND_DATA:
    case Proxy::PMT_SEND_DATA_CONTROL:
        handleConnectionData(message);
        break;
    case Proxy::PMT_SEND_DATA_RESULT:
        handleSendResult(message);
        break;
    case Proxy::PMT_EVENT_DATA:
        handleCashierData(message);
        break;
    case Proxy::PMT_EVENT_ACCESS:
        handleKeepAlive(message, port, config);
        break;
    default:
        break;
    }
}

void openHostConnection(const Proxy::CmdProtokol& command)
{
    hostConnections().open(command.getConnectionId(), command.getNewConnection());
}

void handleConnectionStatus(const Proxy::CmdProtokol& command)
{
    const uint64_t id = command.getConnectionId();
    const int status = command.getConnectionStatus();
    log()->info("[SerialPort] Result command: {}", status);
    const auto [known, kind] = registry().hasConnectionID(id);
    if (status == kStatusClosed) {
        if (hostConnections().close(id) != HostConnections::kSent)
            log()->error("[SerialPort] Error send status to client");
        if (known) {
            if (kind == kListenerKind && g_BlThread)
                g_BlThread->closeConnection(id);
            registry().removeConnectionId(id);
        }
        return;
    }
    if (hostConnections().contains(id)) {
        const int32_t raw = status;
        if (hostConnections().send(id, reinterpret_cast<const unsigned char*>(&raw), sizeof(raw))
            != HostConnections::kSent)
            log()->error("[SerialPort] Error send status to client");
    }
    if (status == kStatusConnected && known && kind == kListenerKind && g_BlThread) {
        g_BlThread->markConnectionOk(id);
        log()->info("[ProxyThread]: Connection status is ok: for {0}", id);
    }
}

void handleCommand(const Proxy::CmdProtokol& command)
{
    const auto type = command.getTMessageType();
    if (type != Proxy::PMT_CONNECTION_CONTROL && type != Proxy::PMT_CONNECTION_RESULT)
        return;
    if (command.isBufferSize()) {
        const int size = command.getBufferSize();
        if (GlobalBufferSize::acceptable(size))
            GlobalBufferSize::set(size);
    }
    log()->info("[SerialPort] Buffer size: {}", GlobalBufferSize::get());
    if (command.isNewConnenection())
        openHostConnection(command);
    if (command.isConnectionStatus())
        handleConnectionStatus(command);
}

void dispatch(unsigned char* bytes, int length, LibMisc::ISerialPortTrasport& port, const ProxyConfig& config)
{
    if (logger::Log::isHexDumpEnable())
        log()->info("[SerialPort] Read from terminal: {}", kiv_proxy::HexDump16ToString(bytes, static_cast<size_t>(length)));
    const auto message = Proxy::protocolDeserialize(bytes, static_cast<unsigned>(length));
    if (!message)
        return;
    const Proxy::IProtokol& received = *message;
    if (typeid(received) == typeid(Proxy::CmdProtokol))
        handleCommand(static_cast<const Proxy::CmdProtokol&>(received));
    else if (typeid(received) == typeid(Proxy::DataProtokol))
        handleData(static_cast<const Proxy::DataProtokol&>(received), port, config);
}

using Clock = std::chrono::steady_clock;

// When the dispatcher last came round its loop; 0 while none runs.
std::atomic<Clock::rep> gLastTurn{0};

} // namespace

void serialPortReceiving(std::shared_ptr<LibMisc::ISerialPortTrasport>& port, const ProxyConfig& config)
{
    log()->info("[SerialPort] Data reading...");
    // The lines of each unit are held until the next read begins, which
    // writes them once it sent the acknowledgement it owes: the terminal's
    // next message does not wait for the log.
    const logger::LineBatch batch;
    std::vector<unsigned char> buffer(kReadBufferSize);
    auto* line = dynamic_cast<LibMisc::SerialPortTransport*>(port.get());
    auto protocol = line ? line->getProtocolType() : LibMisc::SerialPortTransport::SP_CONFIRMED_FRAMES;
    while (serviceRunning()) {
        gLastTurn = Clock::now().time_since_epoch().count();
        // The terminal switches the protocol in the middle of a read.
        if (line && line->getProtocolType() != protocol) {
            protocol = line->getProtocolType();
            kiv_proxy::systemd::reportLineState();
        }
        int length = 0;
        try {
            length = port->read(buffer.data(), buffer.size());
        } catch (const std::exception& e) {
            // A close the supervisor asked for (a stop, a search) ends the read too: no fault.
            if (serviceRunning())
                log()->error("[SerialPort] Read exception: {}", e.what());
            return;
        } catch (...) {
            log()->error("[SerialPort] Unknown exception");
            return;
        }
        if (length <= 0)
            continue;
        try {
            dispatch(buffer.data(), length, *port, config);
        } catch (const Proxy::IProxyException& e) {
            log()->error("[SerialPort] Exception unpack data: {}", e.what());
        } catch (const std::exception& e) {
            log()->error("[SerialPort] Read exception: {}", e.what());
        } catch (...) {
            log()->error("[SerialPort] Unknown exception");
        }
    }
}

namespace {

// The dispatcher thread; started and joined by the supervisor alone.
std::thread gDispatcher;

// Created before any dispatcher runs, never closed.
const int gEndedOnItsOwn = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

void serialPortProcess(std::shared_ptr<LibMisc::ISerialPortTrasport> port, const ProxyConfig& config)
{
    pthread_setname_np(pthread_self(), "kiv-dispatch");
    try {
        serialPortReceiving(port, config);
    } catch (const std::exception& e) {
        log()->error("[SerialPort] Exception: {}", e.what());
    } catch (...) {
        log()->error("[SerialPort] Unknown exception");
    }
    log()->info("[SerialPort] SerialPortProcess stop");
    gLastTurn = 0;
    // Nobody asked it to end: the supervisor replaces it.
    if (serviceRunning())
        (void)::eventfd_write(gEndedOnItsOwn, 1);
}

} // namespace

bool dispatcherRunning() { return gLastTurn != 0; }

int dispatcherEndedFd() { return gEndedOnItsOwn; }

bool takeDispatcherEnded()
{
    eventfd_t count = 0;
    return ::eventfd_read(gEndedOnItsOwn, &count) == 0 && count > 0;
}

bool dispatcherStuck(std::chrono::steady_clock::duration limit)
{
    const Clock::rep last = gLastTurn;
    if (last == 0)
        return serviceRunning(); // the line is open and nobody reads it
    return Clock::now().time_since_epoch().count() - last > limit.count();
}

void joinDispatcher()
{
    if (gDispatcher.joinable())
        gDispatcher.join();
}

void startDispatcher(std::shared_ptr<LibMisc::ISerialPortTrasport> port, const ProxyConfig& config)
{
    joinDispatcher();
    // Counts as running from now: the line is never open without a reader
    // that the watchdog would take for a stuck one.
    gLastTurn = Clock::now().time_since_epoch().count();
    try {
        gDispatcher = std::thread(serialPortProcess, std::move(port), std::cref(config));
    } catch (...) {
        gLastTurn = 0;
        throw;
    }
}
