/*
 * Serializes every write to the terminal's serial transport. Callers either write directly and
 * wait under the recursive serial lock, or post packed bytes to the WriterThread, which calls the
 * same _write in order. The transport pointer has its own mutex, so reading it never waits for a
 * write. setTransport takes the serial lock before the pointer's, the same order _write follows,
 * so neither blocks the other the other way round.
 */
#include "link/TerminalLink.h"

#include <exception>
#include <utility>

#include "LibMisc/ServiceCounters.h"
#include "logging/LineBatch.h"
#include "logging/Logger.h"
#include "protocol/ProxyProtokol.h"
#include "serial/ISerialPortTrasport.h"

namespace kiv_proxy {

namespace {

using logger::log;

} // namespace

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
    // Trimmed to the number of bytes pack reports writing.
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

TerminalLink::Result TerminalLink::_write(const Bytes& packed, bool confirmed, std::string* error)
{
    // Recursive: a thread already holding lock() gets it again instead of deadlocking.
    std::unique_lock<std::recursive_mutex> guard(_mutex, std::try_to_lock);
    if (!guard.owns_lock()) {
        // Another write holds the line up to its confirmation: the lines held meanwhile go out first.
        logger::writeBatchedLines();
        guard.lock();
    }
    // Read with the serial lock held, so no other thread's setTransport can change it until this
    // write ends.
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
        // Refused is counted here and Failed below; NoTransport is not counted.
        count(Counted::LineWriteError);
        if (error)
            *error = "write refused: " + std::to_string(written);
        return Result::Refused;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
    }
    count(Counted::LineWriteError);
    return Result::Failed;
}

bool TerminalLink::post(Proxy::DataProtokol& message, std::string failureLog, bool confirmed)
{
    Bytes packed;
    try {
        // Packed on the caller's thread, so a packing error is logged at once and nothing is
        // queued.
        packed = pack(message);
    } catch (const std::exception& e) {
        log()->error("{}{}", failureLog, e.what());
        return false;
    }
    const bool queued = _replies.post([this, packed = std::move(packed), failureLog, confirmed] {
        std::string error;
        // Only Refused and Failed are logged; NoTransport passes silently.
        if (_write(packed, confirmed, &error) >= Result::Refused)
            log()->error("{}{}", failureLog, error);
    });
    if (!queued)
        log()->error("{}no room or no thread to write the reply", failureLog);
    return queued;
}

} // namespace kiv_proxy
