#include "LibMisc/ReplaceFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv_proxy {

namespace {

bool writeAll(int descriptor, const std::string& content)
{
    for (size_t done = 0; done < content.size();) {
        const ssize_t written = ::write(descriptor, content.data() + done, content.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

} // namespace

bool replaceFile(const std::string& path, const std::string& content, mode_t mode)
{
    const std::string aside = path + ".new";
    const int descriptor = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (descriptor < 0)
        return false;
    bool written = writeAll(descriptor, content) && ::fchmod(descriptor, mode) == 0;
    int error = errno;
    if (::close(descriptor) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && std::rename(aside.c_str(), path.c_str()) == 0)
        return true;
    if (written)
        error = errno;
    ::unlink(aside.c_str());
    errno = error;
    return false;
}

} // namespace kiv_proxy
