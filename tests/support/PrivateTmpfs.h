#pragma once

#include <cstddef>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace kiv_test {

// A tmpfs of `bytes` mounted at `path` in a mount namespace the calling
// thread takes for itself: nothing outside the process sees it, and it goes
// with the process whatever happens. Threads the caller starts afterwards
// see it too.
class PrivateTmpfs {
public:
    PrivateTmpfs(const std::string& path, size_t bytes) : _path(path)
    {
        _mounted = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~PrivateTmpfs()
    {
        if (_mounted)
            umount2(_path.c_str(), MNT_DETACH);
    }
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    // False when it could not be made (not root, no namespaces).
    bool mounted() const { return _mounted; }

private:
    std::string _path;
    bool _mounted = false;
};

} // namespace kiv_test
