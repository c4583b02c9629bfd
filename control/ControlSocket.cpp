#include "control/ControlSocket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "LibMisc/SocketIo.h"

namespace kiv_proxy {

namespace {

constexpr int kBacklog = 4;

// Non-blocking and close-on-exec, with the address of `path`; -1 when the
// path does not fit or no socket can be had.
int unixSocket(const std::string& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

} // namespace

int connectControlSocket(const std::string& path)
{
    sockaddr_un address;
    UniqueDescriptor socket(unixSocket(path, address));
    if (socket.get() < 0 || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return socket.release();
}

int listenControlSocket(const std::string& path)
{
    sockaddr_un address;
    UniqueDescriptor socket(unixSocket(path, address));
    if (socket.get() < 0 || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return -1;
    // The directory keeps others out from the bind on; the mode says so too.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(socket.get(), kBacklog) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        errno = error;
        return -1;
    }
    return socket.release();
}

} // namespace kiv_proxy
