#include "filetransfer/IncomingFile.h"
#include "LibMisc/WriteWhole.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv_proxy {

IncomingFile::IncomingFile(const std::string& directory, const std::string& name)
{
    // A new, unique file (O_EXCL): never an existing one, nor a link's target.
    // The suffix lets the start's sweep of broken uploads take one a crash left.
    std::string path = directory + "/." + name + ".XXXXXX.part";
    _descriptor = mkostemps(path.data(), 5, O_CLOEXEC | O_NOFOLLOW);
    if (_descriptor < 0)
        return;
    _path = path;
    _name = path.substr(directory.size() + 1);
    // mkostemp makes it 0600; should this fail, that is only stricter.
    fchmod(_descriptor, 0640);
}

IncomingFile::~IncomingFile()
{
    if (_descriptor >= 0)
        close(_descriptor);
    if (!_path.empty())
        unlink(_path.c_str());
}

bool IncomingFile::write(const uint8_t* data, size_t length) { return writeWhole(_descriptor, data, length); }

bool IncomingFile::moveTo(const std::string& path)
{
    if (fsync(_descriptor) != 0 || std::rename(_path.c_str(), path.c_str()) != 0)
        return false;
    _path.clear();
    return true;
}

} // namespace kiv_proxy
