#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "LibMisc/PeerSocket.h"

// The cashier connection being served, if any, with the identifier its
// requests carry to the terminal. The terminal's answers go to it without
// waiting: the connection's own thread drains what the POS has not read yet,
// and alone closes the socket. An answer that carries the identifier of a
// finished connection is a late one and never reaches a later connection.
class CashierClient {
public:
    // Identifiers of finished connections remembered; older ones are forgotten.
    static constexpr size_t kFinishedKept = 64;
    // Identifiers drawn ahead and kept in the file before they are issued, so
    // the file is written once per this many operations, not for each.
    static constexpr size_t kDrawnAhead = 64;
    // Between operations, a new batch is drawn once no more than this are left.
    static constexpr size_t kDrawnAheadLow = kDrawnAhead / 4;
    // Room for what an earlier process left: its issued and its drawn ahead.
    static constexpr size_t kRemembered = kFinishedKept + kDrawnAhead + kDrawnAheadLow;

    // Replaces the file at `path` with `list`, on the disk when it returns;
    // false (errno set) when it could not.
    using KeepFile = std::function<bool(const std::string& path, const std::string& list)>;
    static bool keepOnDisk(const std::string& path, const std::string& list);

    explicit CashierClient(KeepFile keep = keepOnDisk) : _keep(std::move(keep)) {}

    // Keeps the identifiers it issues in `path`, so that after a restart the
    // operations of the previous process count as finished: the terminal
    // may still answer one of them. Reads what the previous process left.
    void keepIssuedIn(const std::string& path);

    // Holds `peer` with a new identifier for its requests, and returns it.
    uint64_t begin(std::shared_ptr<kiv_proxy::PeerSocket> peer);
    // Between operations: draws a batch ahead once few are left, so that no
    // operation waits for the file (renaming it can wait for the disk). While
    // another thread draws one it returns at once: that batch is enough, and
    // the thread holds its connection's place at the cashier port meanwhile.
    void drawAhead();
    // Empties the holder when `peer` is still the one it holds; its
    // identifier counts as finished from now on.
    void clear(const std::shared_ptr<kiv_proxy::PeerSocket>& peer);
    bool empty() const;

    // Queues the terminal's answer for the held connection; false when there
    // is none, it failed, or `reference` is a finished connection's (logged).
    bool send(uint64_t reference, const void* data, size_t length);

private:
    // Draws a batch when no more than `left` are ahead; it is in the file
    // before any of it is issued. The file is written without _mutex. With
    // `waitForADraw` false it leaves a draw in progress to its thread.
    void _drawAheadWhenAtMost(size_t left, bool waitForADraw = true);
    // Need _mutex.
    bool _atMostAheadLocked(size_t left) const;
    void _remember(uint64_t reference);
    std::string _listLocked(const std::deque<uint64_t>& drawn) const;

    const KeepFile _keep;
    std::mutex _fileMutex; // one writer of the file at a time; taken before _mutex
    mutable std::mutex _mutex;
    std::string _issuedPath;
    std::deque<uint64_t> _issued; // the last kRemembered issued or inherited
    std::deque<uint64_t> _ahead;  // drawn, in the file, not issued yet
    std::shared_ptr<kiv_proxy::PeerSocket> _peer;
    uint64_t _reference = 0;
    std::deque<uint64_t> _finished;
};
