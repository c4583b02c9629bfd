#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LibMisc/WriterThread.h"

namespace LibMisc {
class ISerialPortTrasport;
}
namespace Proxy {
class DataProtokol;
}

namespace kiv_proxy {

// The one way messages reach the terminal: every writer packs at the exact
// size, takes the serial lock and writes here. Holds the open transport.
//
// A write waits for the terminal's confirmation, which only the dispatcher
// (the line's one reader) receives: the dispatcher and other threads that
// must not wait hand their replies to post(), which one writer thread owned
// by the link writes in order.
class TerminalLink {
public:
    using Transport = std::shared_ptr<LibMisc::ISerialPortTrasport>;
    using Bytes = std::vector<unsigned char>;

    // Refused: the transport reported a failure. Failed: it threw, so whether
    // the terminal got the message is unknown. The two failures come last,
    // so `result >= Result::Refused` reads "not written, an error to log".
    enum class Result { Written, NoTransport, Refused, Failed };

    // Replies waiting for the writer thread; more are refused.
    static constexpr size_t kReplyQueueCap = 1024;

    TerminalLink() = default;
    TerminalLink(const TerminalLink&) = delete;
    TerminalLink& operator=(const TerminalLink&) = delete;

    // The serial lock: held by every write (while it waits for the
    // confirmation) and by whoever opens, closes or replaces the transport.
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock<std::recursive_mutex>(_mutex); }
    // Never waits for a write in progress.
    Transport transport() const;
    // Takes the serial lock: no write is under way while the transport changes.
    void setTransport(Transport transport);

    // The message's bytes at their exact size; packing errors reach the caller.
    static Bytes pack(Proxy::DataProtokol& message);

    // Writes under the lock and waits for the confirmation. NoTransport when
    // none is set or it is closed; Refused or Failed with `error` (packing
    // errors are Failed). Log lines held by a LineBatch go out before a
    // wait: for the lock when another write holds it, else once the bytes
    // are out, while the terminal answers.
    Result write(Proxy::DataProtokol& message, std::string* error = nullptr);
    Result write(const Bytes& packed, std::string* error = nullptr);

    // Queues the message for the writer thread and returns at once; with
    // `confirmed` false it is written without awaiting the confirmation (nor
    // re-sent). A failure is logged as `failureLog` followed by the error.
    // False when the message cannot be packed or queued (both logged).
    bool post(Proxy::DataProtokol& message, std::string failureLog, bool confirmed = true);

private:
    Result _write(const Bytes& packed, bool confirmed, std::string* error);

    mutable std::recursive_mutex _mutex;
    mutable std::mutex _transportMutex; // guards the pointer alone
    Transport _transport;
    // Last: its thread uses the members above until it is joined.
    WriterThread _replies{kReplyQueueCap};
};

} // namespace kiv_proxy
