#pragma once

#include <cstddef>

namespace kiv_proxy {

// Writes all `length` bytes to a file or pipe, going on after a signal or a
// short write. False (errno set) on an error or when nothing more is taken.
// For a socket, SocketIo's sendAll, which bounds the wait.
bool writeWhole(int descriptor, const void* data, size_t length);

} // namespace kiv_proxy
