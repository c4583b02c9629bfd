/*
 * Collects the newest log files of a directory and packs them into a gzip-compressed tar archive.
 * getNamesByLastDays lists the candidates and ranks them by modification time. createLogArchive
 * writes them through a TarWriter into a hidden temporary file beside the target, renames it over
 * the target only after the writer has finished, and hands back a descriptor for reading it.
 */
#include "filetransfer/LogArchive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "LibMisc/SocketIo.h"
#include "filetransfer/FileApi.h"
#include "filetransfer/TarWriter.h"
#include "logging/Logger.h"

namespace kiv_proxy {

namespace {
bool isLogFileName(const std::string& name)
{
    // "app.log" splits into two pieces ending in "log" and is kept; a bare "log" gives one piece
    // and is rejected.
    const auto pieces = utils::split_string(name, '.');
    return pieces.size() >= 2 && pieces.back() == "log";
}

bool isSymbolicLink(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// A link among the logs would pack whatever file it names.
void logSkippedLink(const std::string& path)
{
    logger::Log::s_CoreLogger->warn("[File Transfer] Skipped {}: a symbolic link", printableForLog(path));
}
} // namespace

std::vector<std::string> getNamesByLastDays(const std::string& directory, size_t count)
{
    std::string prefix;
    for (const auto& piece : utils::split_string(directory, '/'))
        prefix += piece + "/";
    logger::Log::s_CoreLogger->info("[File Transfer] Directory path: {0}", prefix);

    std::vector<std::pair<std::string, FileInfo>> logs;
    iterateDirectory(prefix, [&](FileType type, const std::string& name) {
        if (type == Directory || !isLogFileName(name))
            return;
        if (isSymbolicLink(prefix + name)) {
            logSkippedLink(prefix + name);
            return;
        }
        FileInfo info;
        if (fileStats(prefix + name, info))
            logs.emplace_back(prefix + name, info);
    });
    // Newest first; the stable sort keeps the listing order among files with equal times.
    std::stable_sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
        return a.second.modificationTime > b.second.modificationTime;
    });

    std::vector<std::string> newest;
    for (size_t i = 0; i < std::min(count, logs.size()); ++i)
        newest.push_back(logs[i].first);
    return newest;
}

int createLogArchive(const std::string& archivePath, const std::string& directory, size_t count)
{
    // A fresh file beside the archive; its suffix lets the start's sweep of
    // broken uploads take one a crash left.
    const size_t slash = archivePath.rfind('/');
    // For "/tmp/logs.tar.gz" the folder is "/tmp/", keeping its slash; a path with no slash gives
    // an empty folder, so the temporary file is made in the current directory.
    const std::string folder = slash == std::string::npos ? std::string() : archivePath.substr(0, slash + 1);
    std::string temporary = folder + "." + localPath(archivePath) + ".XXXXXX.part";
    const int created = mkostemps(temporary.data(), 5, O_CLOEXEC | O_NOFOLLOW);
    if (created < 0)
        throw std::runtime_error("Failed to open gzip output file");
    UniqueDescriptor archive(created);
    // Unlinks the temporary file on every exit, including each throw below, until the rename has
    // moved it; declared after archive, so it runs before that descriptor closes.
    struct Removal {
        const std::string& path;
        bool done = false;
        ~Removal()
        {
            if (!done)
                unlink(path.c_str());
        }
    } removal{temporary};

    // The writer owns and closes its own duplicate, while archive keeps the descriptor to return;
    // a failed duplication yields -1, which the writer rejects by throwing.
    TarWriter writer(fcntl(archive.get(), F_DUPFD_CLOEXEC, 0));
    for (const auto& path : getNamesByLastDays(directory, count)) {
        if (writer.addFile(path))
            continue;
        if (errno == ELOOP)
            logSkippedLink(path);
        else
            logger::Log::s_CoreLogger->warn("[File Transfer] Error while adding {} to tar file", path);
    }
    writer.finish();
    if (std::rename(temporary.c_str(), archivePath.c_str()) != 0)
        throw std::runtime_error("Cannot replace " + archivePath + ": " + std::strerror(errno));
    removal.done = true;
    // The duplicate shares this descriptor's file offset, which writing left at the end, so it is
    // rewound for the caller.
    if (lseek(archive.get(), 0, SEEK_SET) != 0)
        throw std::runtime_error("Cannot read " + archivePath + ": " + std::strerror(errno));
    return archive.release();
}

} // namespace kiv_proxy
