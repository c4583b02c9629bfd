#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "LibMisc/PeerSocket.h"

// The cashier connection being served, if any. The terminal's answers go to
// it without waiting: the connection's own thread drains what the POS has
// not read yet, and alone closes the socket.
class CashierClient {
public:
    void set(std::shared_ptr<kiv_proxy::PeerSocket> peer);
    // Empties the holder when `peer` is still the one it holds.
    void clear(const std::shared_ptr<kiv_proxy::PeerSocket>& peer);
    bool empty() const;

    // Queues the bytes for the held connection; false when there is none or it failed.
    bool send(const void* data, size_t length);

private:
    mutable std::mutex _mutex;
    std::shared_ptr<kiv_proxy::PeerSocket> _peer;
};
