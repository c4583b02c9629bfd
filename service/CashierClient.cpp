#include "service/CashierClient.h"

#include <algorithm>

#include "logging/Logger.h"

void CashierClient::set(std::shared_ptr<kiv_proxy::PeerSocket> peer, uint64_t reference)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _peer = std::move(peer);
    _reference = reference;
}

void CashierClient::clear(const std::shared_ptr<kiv_proxy::PeerSocket>& peer)
{
    std::lock_guard<std::mutex> guard(_mutex);
    if (_peer != peer)
        return;
    _peer.reset();
    _finished.push_back(_reference);
    if (_finished.size() > kFinishedKept)
        _finished.pop_front();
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
            return false;
        }
        peer = _peer;
    }
    return peer && peer->send(data, length);
}
