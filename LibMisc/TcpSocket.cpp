/*
 * Wraps a socket descriptor in one atomic slot that every copy of a TcpSocket shares, so a close
 * through any copy is seen by all. The block size is a process-wide atomic, read and set without a
 * lock.
 */
#include "LibMisc/TcpSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include "LibMisc/SocketIo.h"

namespace kiv_proxy {

namespace {
std::atomic<int> g_bufferSize{4096};
} // namespace

TcpSocket::TcpSocket() : TcpSocket(-1) {}

TcpSocket::TcpSocket(int descriptor) : _descriptor(std::make_shared<std::atomic<int>>(descriptor)) {}

int TcpSocket::recv(unsigned char* buffer, int length)
{
    return static_cast<int>(::recv(getDescriptor(), buffer, static_cast<size_t>(length), 0));
}

int TcpSocket::send(const unsigned char* data, int length)
{
    return static_cast<int>(::send(getDescriptor(), data, static_cast<size_t>(length), MSG_NOSIGNAL));
}

bool TcpSocket::sendAll(const unsigned char* data, size_t length, std::chrono::milliseconds stallTimeout)
{
    return kiv_proxy::sendAll(getDescriptor(), data, length, stallTimeout);
}

void TcpSocket::close() const
{
    // Swapping -1 in first means only one of several racing close() calls gets the real descriptor
    // to close.
    const int descriptor = _descriptor->exchange(-1);
    if (descriptor >= 0)
        ::close(descriptor);
}

int getBufferSize() { return g_bufferSize.load(); }

void setBufferSize(int size) { g_bufferSize.store(size); }

} // namespace kiv_proxy
