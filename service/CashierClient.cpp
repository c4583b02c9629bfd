#include "service/CashierClient.h"

void CashierClient::set(std::shared_ptr<kiv_proxy::PeerSocket> peer)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _peer = std::move(peer);
}

void CashierClient::clear(const std::shared_ptr<kiv_proxy::PeerSocket>& peer)
{
    std::lock_guard<std::mutex> guard(_mutex);
    if (_peer == peer)
        _peer.reset();
}

bool CashierClient::empty() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return !_peer;
}

bool CashierClient::send(const void* data, size_t length)
{
    std::shared_ptr<kiv_proxy::PeerSocket> peer;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        peer = _peer;
    }
    return peer && peer->send(data, length);
}
