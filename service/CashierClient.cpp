#include "service/CashierClient.h"

#include <algorithm>
#include <fstream>

#include "LibMisc/CCode/Reference.h"
#include "LibMisc/ReplaceFile.h"
#include "LibMisc/ServiceCounters.h"
#include "logging/Logger.h"

namespace {

// As every file the service creates: its group may read it.
constexpr mode_t kIssuedMode = 0640;

} // namespace

void CashierClient::keepIssuedIn(const std::string& path)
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

uint64_t CashierClient::begin(std::shared_ptr<kiv_proxy::PeerSocket> peer)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _peer = std::move(peer);
    _reference = _draw();
    _issued.push_back(_reference);
    if (_issued.size() > kRemembered)
        _issued.pop_front();
    return _reference;
}

uint64_t CashierClient::_draw()
{
    if (_issuedPath.empty())
        return make_refference();
    if (_ahead.empty()) {
        for (size_t i = 0; i < kDrawnAhead; ++i)
            _ahead.push_back(make_refference());
        _saveIssuedLocked();
    }
    const uint64_t reference = _ahead.front();
    _ahead.pop_front();
    return reference;
}

void CashierClient::_remember(uint64_t reference)
{
    _finished.push_back(reference);
    if (_finished.size() > kRemembered)
        _finished.pop_front();
}

void CashierClient::_saveIssuedLocked() const
{
    if (_issuedPath.empty())
        return;
    std::string list;
    for (const uint64_t reference : _issued)
        list += std::to_string(reference) + '\n';
    for (const uint64_t reference : _ahead)
        list += std::to_string(reference) + '\n';
    // In one step, so a crash never leaves half a list.
    kiv_proxy::replaceFile(_issuedPath, list, kIssuedMode);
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
    return peer && peer->send(data, length);
}
