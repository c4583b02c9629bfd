#include "link/TerminalLink.h"

#include <exception>
#include <system_error>
#include <utility>

#include "logging/Logger.h"
#include "protocol/ProxyProtokol.h"
#include "serial/ISerialPortTrasport.h"

namespace kiv_proxy {

namespace {

auto& log() { return logger::Log::s_CoreLogger; }

} // namespace

TerminalLink::TerminalLink()
{
    // Started now, while threads are to be had: replies must not depend on a
    // thread created in a moment of shortage.
    std::lock_guard<std::mutex> guard(_queueMutex);
    _startWriterLocked();
}

bool TerminalLink::_startWriterLocked()
{
    if (_writer.joinable())
        return true;
    try {
        _writer = std::thread(&TerminalLink::_writerLoop, this);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

TerminalLink::~TerminalLink()
{
    {
        std::lock_guard<std::mutex> guard(_queueMutex);
        _stopping = true;
    }
    _queueReady.notify_all();
    if (_writer.joinable())
        _writer.join();
}

TerminalLink::Transport TerminalLink::transport() const
{
    std::lock_guard<std::mutex> guard(_transportMutex);
    return _transport;
}

void TerminalLink::setTransport(Transport transport)
{
    std::lock_guard<std::recursive_mutex> serial(_mutex);
    std::lock_guard<std::mutex> guard(_transportMutex);
    _transport = std::move(transport);
}

TerminalLink::Bytes TerminalLink::pack(Proxy::DataProtokol& message)
{
    Bytes bytes(message.getPackageSize());
    bytes.resize(message.pack(bytes.data(), static_cast<unsigned>(bytes.size())));
    return bytes;
}

TerminalLink::Result TerminalLink::write(Proxy::DataProtokol& message, std::string* error)
{
    Bytes packed;
    try {
        packed = pack(message);
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return Result::Failed;
    }
    return write(packed, error);
}

TerminalLink::Result TerminalLink::write(const Bytes& packed, std::string* error)
{
    return _write(packed, true, error);
}

TerminalLink::Result TerminalLink::writeUnconfirmed(const Bytes& packed, std::string* error)
{
    return _write(packed, false, error);
}

TerminalLink::Result TerminalLink::_write(const Bytes& packed, bool confirmed, std::string* error)
{
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    const Transport current = transport();
    if (!current || !current->isOpen())
        return Result::NoTransport;
    try {
        // The confirmed-frame protocol reports success as 0, the packet
        // protocol as the length: only a negative result is a failure.
        const int written = confirmed ? current->write(packed.data(), packed.size())
                                      : current->writeNotBloking(packed.data(), packed.size());
        if (written >= 0)
            return Result::Written;
        if (error)
            *error = "write refused: " + std::to_string(written);
        return Result::Refused;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
    }
    return Result::Failed;
}

bool TerminalLink::post(Proxy::DataProtokol& message, std::string failureLog, bool confirmed)
{
    Reply reply;
    reply.confirmed = confirmed;
    try {
        reply.packed = pack(message);
    } catch (const std::exception& e) {
        log()->error("{}{}", failureLog, e.what());
        return false;
    }
    reply.failureLog = std::move(failureLog);
    std::lock_guard<std::mutex> guard(_queueMutex);
    if (_stopping)
        return false;
    if (_replies.size() >= kReplyQueueCap) {
        log()->error("{}reply queue full", reply.failureLog);
        return false;
    }
    if (!_startWriterLocked()) {
        log()->error("{}no thread to write the reply", reply.failureLog);
        return false;
    }
    _replies.push_back(std::move(reply));
    _queueReady.notify_one();
    return true;
}

void TerminalLink::_writerLoop()
{
    std::unique_lock<std::mutex> guard(_queueMutex);
    for (;;) {
        _queueReady.wait(guard, [this] { return _stopping || !_replies.empty(); });
        if (_stopping)
            return;
        Reply reply = std::move(_replies.front());
        _replies.pop_front();
        guard.unlock();
        std::string error;
        const Result result = _write(reply.packed, reply.confirmed, &error);
        if (result == Result::Refused || result == Result::Failed)
            log()->error("{}{}", reply.failureLog, error);
        guard.lock();
    }
}

} // namespace kiv_proxy
