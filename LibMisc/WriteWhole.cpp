/*
 * Writes a buffer completely with write(), retrying when a signal interrupts it and advancing past
 * each short write.
 */
#include "LibMisc/WriteWhole.h"

#include <cerrno>
#include <unistd.h>

namespace kiv_proxy {

bool writeWhole(int descriptor, const void* data, size_t length)
{
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = ::write(descriptor, next, length);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes ends the loop, so it cannot spin.
        if (written <= 0)
            return false;
        next += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace kiv_proxy
