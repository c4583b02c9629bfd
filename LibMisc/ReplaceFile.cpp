#include "LibMisc/ReplaceFile.h"
#include "LibMisc/WriteWhole.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv_proxy {

namespace {

// The rename is on the disk once the directory holding `path` is synced.
bool syncDirectoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    // EINVAL: a file system that cannot sync a directory has nothing to sync.
    const bool synced = ::fsync(descriptor) == 0 || errno == EINVAL;
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return synced;
}

} // namespace

bool replaceFile(const std::string& path, const std::string& content, mode_t mode, Sync sync)
{
    // A name of its own, made with O_EXCL: nothing already there (a link
    // planted beside the target, another writer's file) is opened or truncated.
    std::string aside = path + ".XXXXXX";
    const int descriptor = ::mkostemp(aside.data(), O_CLOEXEC);
    if (descriptor < 0)
        return false;
    // Synced before the rename: otherwise a power cut may leave the new name
    // on an empty file.
    bool written = writeWhole(descriptor, content.data(), content.size()) && ::fchmod(descriptor, mode) == 0
        && (sync == Sync::None || ::fsync(descriptor) == 0);
    int error = errno;
    if (::close(descriptor) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && std::rename(aside.c_str(), path.c_str()) == 0)
        return sync == Sync::None || syncDirectoryOf(path);
    if (written)
        error = errno;
    ::unlink(aside.c_str());
    errno = error;
    return false;
}

} // namespace kiv_proxy
