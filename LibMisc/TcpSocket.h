#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace kiv_proxy {

// A connected IPv4 stream socket. Copies share the descriptor, and
// destroying a copy never closes it: the owner of a connection decides when
// it ends with close(), which every copy then sees (descriptor -1).
class TcpSocket {
public:
    TcpSocket();
    // Takes `descriptor`, a connection such as one an AcceptLoop handed over.
    explicit TcpSocket(int descriptor);

    int recv(unsigned char* buffer, int length);
    // One send; a short write is returned as is.
    int send(const unsigned char* data, int length);
    // All bytes, waiting up to `stallTimeout` whenever the socket is full.
    bool sendAll(const unsigned char* data, size_t length, std::chrono::milliseconds stallTimeout);
    void close() const;

    int getDescriptor() const { return _descriptor->load(); }

private:
    std::shared_ptr<std::atomic<int>> _descriptor;
};

// Size of the receive and send blocks of the socket users, 4096 initially.
int getBufferSize();
void setBufferSize(int size);

} // namespace kiv_proxy
