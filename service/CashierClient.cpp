#include "service/CashierClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "LibMisc/CCode/Reference.h"
#include "LibMisc/ReplaceFile.h"
#include "LibMisc/ServiceCounters.h"
#include "logging/LineBatch.h"
#include "logging/Logger.h"

namespace {

// As every file the service creates: its group may read it.
constexpr mode_t kIssuedMode = 0640;

} // namespace

void CashierClient::keepIssuedIn(const std::string& path)
{
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _issuedPath = path;
        std::ifstream previous(path);
        for (uint64_t reference; previous >> reference;)
            _remember(reference);
        // Carried on, so a second restart still knows them.
        _issued = _finished;
        if (!_finished.empty())
            logger::Log::s_CoreLogger->info("[Event client] {} operations of an earlier process count as finished",
                                            _finished.size());
    }
    _drawAheadWhenAtMost(0);
}

uint64_t CashierClient::begin(std::shared_ptr<kiv_proxy::PeerSocket> peer)
{
    _drawAheadWhenAtMost(0);
    std::lock_guard<std::mutex> guard(_mutex);
    _peer = std::move(peer);
    // None ahead without a file, or while it cannot be written.
    if (_ahead.empty()) {
        _reference = make_refference();
    } else {
        _reference = _ahead.front();
        _ahead.pop_front();
    }
    _issued.push_back(_reference);
    if (_issued.size() > kRemembered)
        _issued.pop_front();
    return _reference;
}

bool CashierClient::keepOnDisk(const std::string& path, const std::string& list)
{
    return kiv_proxy::replaceFile(path, list, kIssuedMode, kiv_proxy::Sync::ToDisk);
}

void CashierClient::drawAhead() { _drawAheadWhenAtMost(kDrawnAheadLow, false); }

bool CashierClient::_atMostAheadLocked(size_t left) const
{
    return !_issuedPath.empty() && _ahead.size() <= left;
}

void CashierClient::_drawAheadWhenAtMost(size_t left, bool waitForADraw)
{
    {
        // Without waiting for a file being written, while enough are left.
        std::lock_guard<std::mutex> guard(_mutex);
        if (!_atMostAheadLocked(left))
            return;
    }
    std::unique_lock<std::mutex> writing(_fileMutex, std::defer_lock);
    if (waitForADraw)
        writing.lock();
    else if (!writing.try_lock())
        return;
    std::deque<uint64_t> drawn;
    std::string list;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (!_atMostAheadLocked(left))
            return; // drawn meanwhile
        for (size_t i = 0; i < kDrawnAhead; ++i)
            drawn.push_back(make_refference());
        list = _listLocked(drawn);
        path = _issuedPath;
    }
    // In one step, so a crash never leaves half a list, and on the disk
    // before any of the batch is issued, so a power cut cannot bring back an
    // older list. What is issued while it is written was ahead already, so in
    // the list.
    if (!_keep(path, list)) {
        // A batch no file holds is not issued: a restarted process would take
        // a late answer to one of them for its own. Tried again after the
        // next operation; until then an operation gets one the file misses.
        logger::Log::s_CoreLogger->error("[Event client] Cannot keep the issued operations in {}: {}", path,
                                         std::strerror(errno));
        return;
    }
    std::lock_guard<std::mutex> guard(_mutex);
    _ahead.insert(_ahead.end(), drawn.begin(), drawn.end());
}

void CashierClient::_remember(uint64_t reference)
{
    _finished.push_back(reference);
    if (_finished.size() > kRemembered)
        _finished.pop_front();
}

std::string CashierClient::_listLocked(const std::deque<uint64_t>& drawn) const
{
    std::string list;
    for (const auto* references : {&_issued, &_ahead, &drawn})
        for (const uint64_t reference : *references)
            list += std::to_string(reference) + '\n';
    return list;
}

void CashierClient::clear(const std::shared_ptr<kiv_proxy::PeerSocket>& peer)
{
    std::lock_guard<std::mutex> guard(_mutex);
    if (_peer != peer)
        return;
    _peer.reset();
    _remember(_reference);
    _reference = 0;
}

bool CashierClient::empty() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return !_peer;
}

bool CashierClient::send(uint64_t reference, const void* data, size_t length)
{
    std::shared_ptr<kiv_proxy::PeerSocket> peer;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // A terminal that echoes no identifier (0, or one never issued) loses nothing.
        if (reference != _reference && std::find(_finished.begin(), _finished.end(), reference) != _finished.end()) {
            logger::Log::s_CoreLogger->warn(
                "[Event client] Answer for a finished operation {} dropped; the operation in process is {}", reference,
                _reference);
            kiv_proxy::count(kiv_proxy::Counted::LateAnswerDropped);
            return false;
        }
        peer = _peer;
    }
    if (!peer)
        return false;
    // The POS sees an answer only once the lines of its operation are in the log.
    logger::waitForLoggedLines();
    return peer->send(data, length);
}
