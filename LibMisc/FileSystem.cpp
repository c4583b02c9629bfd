/*
 * Gives path-based file operations and directory listings. Changing operations run external
 * commands through execute_wait from the root directory and report success as a zero result. Tests
 * use stat, and unsafeDirectoryReason uses lstat. Directory keeps an open DIR and a name list that
 * open() and the getters refill; the static helpers list through a temporary Directory.
 */
#include "LibMisc/FileSystem.h"

#include "LibMisc/CCode/Execute.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace LibMisc {

namespace {

bool run(const char* const argv[])
{
    // Success means execute_wait returned 0.
    return execute_wait("/", argv) == 0;
}

// The mode bits of `path`, or 0 when it cannot be examined. Each caller gets
// its own stat record so that threads may test paths at the same time.
mode_t fileMode(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

std::string join(const std::string& directory, const std::string& name)
{
    // "/tmp/" and "a" give "/tmp/a", as do "/tmp" and "a"; an empty directory gives "/a".
    if (!directory.empty() && directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

} // namespace

FileSystem::FileSystem(const std::string& path) : _path(path) {}

bool FileSystem::remove(const std::string& path)
{
    // "--" ends the options, so a path starting with '-' is not read as one.
    const char* const argv[] = {"/bin/rm", "-fr", "--", path.c_str(), nullptr};
    return run(argv);
}

bool FileSystem::copy(const std::string& source, const std::string& destination)
{
    const char* const argv[] = {"/bin/cp", "--", source.c_str(), destination.c_str(), nullptr};
    return run(argv);
}

bool FileSystem::chmod(const std::string& path, const std::string& mode)
{
    return chmod_cmd(mode.c_str(), path.c_str()) == 0;
}

bool FileSystem::chmodDir(const std::string& path, const std::string& mode)
{
    return chmod_d_cmd(mode.c_str(), path.c_str()) == 0;
}

bool FileSystem::createDir(const std::string& path)
{
    return mkdir_cmd(path.c_str(), "777") == 0;
}

bool FileSystem::isExist(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool FileSystem::isFileExist(const std::string& path)
{
    // stat follows links, so a link to a regular file counts; a missing path gives mode 0, for
    // which S_ISREG is false.
    return S_ISREG(fileMode(path));
}

bool FileSystem::isDirExist(const std::string& path)
{
    return S_ISDIR(fileMode(path));
}

std::optional<std::string> FileSystem::unsafeDirectoryReason(const std::string& path)
{
    struct stat info;
    // lstat examines a link itself, which is why the link test can come before the directory test.
    if (::lstat(path.c_str(), &info) != 0)
        return std::string("cannot be examined: ") + std::strerror(errno);
    if (S_ISLNK(info.st_mode))
        return std::string("a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return std::string("not a directory");
    if ((info.st_mode & S_IWOTH) != 0)
        return std::string("world-writable");
    if ((info.st_mode & S_IWGRP) != 0)
        return std::string("group-writable");
    // Only root or the effective user may own the directory.
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return "owned by user " + std::to_string(info.st_uid);
    return std::nullopt;
}

// The members apply the static functions to _path, which is "/" by default.
bool FileSystem::remove() const { return remove(_path); }
bool FileSystem::copy(const std::string& destination) const { return copy(_path, destination); }
bool FileSystem::chmod(const std::string& mode) const { return chmod(_path, mode); }
bool FileSystem::chmodDir(const std::string& mode) const { return chmodDir(_path, mode); }
bool FileSystem::createDir() const { return createDir(_path); }
bool FileSystem::isExist() const { return isExist(_path); }
bool FileSystem::isFileExist() const { return isFileExist(_path); }
bool FileSystem::isDirExist() const { return isDirExist(_path); }

// ---- Directory

Directory::Directory(const std::string& path, DirType kind) : _path(path), _kind(kind) {}

Directory::~Directory()
{
    if (_dir != nullptr)
        closedir(_dir);
}

bool Directory::open()
{
    // The DIR is opened once; a later open() reuses it and rereads with the constructor's kind.
    if (_dir == nullptr)
        _dir = opendir(_path.c_str());
    _isOpen = _dir != nullptr;
    if (_isOpen)
        _read(_kind);
    return _isOpen;
}

const std::vector<std::string>& Directory::getDirList()
{
    // When not open, the current names are returned unchanged.
    if (_isOpen)
        _read(DirDirectories);
    return _names;
}

const std::vector<std::string>& Directory::getFileList()
{
    if (_isOpen)
        _read(DirFiles);
    return _names;
}

void Directory::_read(DirType kind)
{
    // Rewinding lets every read start from the first entry.
    rewinddir(_dir);
    _names.clear();
    while (const dirent* entry = readdir(_dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // DirAll needs no stat; the other kinds stat each full path, so entries that cannot be
        // examined are left out and links count as what they point to.
        if (kind == DirAll ||
            (kind == DirFiles && S_ISREG(fileMode(join(_path, name)))) ||
            (kind == DirDirectories && S_ISDIR(fileMode(join(_path, name)))))
            _names.push_back(name);
    }
}

bool Directory::_list(std::vector<std::string>& out, const std::string& path, DirType kind)
{
    if (!FileSystem::isDirExist(path))
        return false;
    Directory directory(path, kind);
    if (!directory.open())
        return false;
    // The names outlive the temporary Directory, which closes its DIR on return.
    out = std::move(directory._names);
    return true;
}

bool Directory::getDirList(std::vector<std::string>& out, std::string path)
{
    return _list(out, path, DirDirectories);
}

bool Directory::getFileList(std::vector<std::string>& out, std::string path)
{
    return _list(out, path, DirFiles);
}

bool Directory::findFileByExtension(const std::string& extension, std::string path, std::string& name)
{
    std::vector<std::string> entries;
    if (!_list(entries, path, DirAll))
        return false;
    for (const std::string& entry : entries) {
        // Any substring matches: ".txt" finds "a.txt.bak"; the first match in directory order is
        // returned.
        if (entry.find(extension) != std::string::npos) {
            name = entry;
            return true;
        }
    }
    return false;
}

bool Directory::findFilesByExtension(const std::string& extension, std::string path,
                                     std::vector<std::string>& names)
{
    std::vector<std::string> entries;
    if (_list(entries, path, DirAll)) {
        for (const std::string& entry : entries) {
            // Matches are appended and names is not cleared, so the result is true whenever names
            // ends non-empty.
            if (entry.find(extension) != std::string::npos)
                names.push_back(entry);
        }
    }
    return !names.empty();
}

} // namespace LibMisc
