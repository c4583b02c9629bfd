#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "LibMisc/AcceptLoop.h"

namespace kiv_proxy {

// One job per TCP connection, chosen by the client's first byte: receive a
// file the terminal uploads into the upload directory, or send the newest
// log files as a .tar.gz. Up to kMaxConnections are served at once, each on
// a thread of its own, within an idle limit and a total deadline. Uploads
// come only from clients on this machine, never replace the program or the
// configuration, stay within the upload directory's caps, and replace a
// file only once their digest matched. No file is created in a directory
// that others may write.
class FileTransfer {
public:
    static constexpr size_t kLogFilesInArchive = 7;
    // Served at once; the connection beyond is closed, logged.
    static constexpr size_t kMaxConnections = 4;
    // How long a client may send or take no byte before it is given up.
    static constexpr std::chrono::milliseconds kIdleLimit{30000};
    // A connection's total time: this, plus the time its file (an upload or
    // the archive) takes at kSlowestBytesPerSecond, a third of what a
    // 115200-baud line carries.
    static constexpr std::chrono::milliseconds kBaseDeadline{120000};
    static constexpr uint64_t kSlowestBytesPerSecond = 4096;
    // Caps of the upload directory, reached by what is there (the program
    // and the log archive aside) and the uploads in progress.
    static constexpr size_t kMaxUploadFiles = 100;
    static constexpr uint64_t kMaxUploadBytes = 256ull * 1024 * 1024;
    // Broken uploads (*.part) older than this are removed at the start.
    static constexpr std::chrono::hours kBrokenUploadAge{24};

    explicit FileTransfer(std::chrono::milliseconds idleLimit = kIdleLimit,
                          std::chrono::milliseconds baseDeadline = kBaseDeadline);
    // Stops accepting; ends the jobs in progress.
    ~FileTransfer();
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // Directory whose log files the archive takes.
    void setLogsDirPath(const std::string& path) { logsDirPath = path; }
    // Directory uploads go to; empty (the default): the program's.
    void setUploadDirectory(const std::string& path) { _uploadDirectoryPath = path; }
    // Directory the log archive is made in; empty (the default): the program's.
    void setArchiveDirectory(const std::string& path) { _archiveDirectoryPath = path; }
    // Listens on address:port (port 0 picks a free one) and starts
    // accepting. `programPath` is the program, which no upload replaces.
    // Removes old broken uploads first. False when the service cannot listen
    // or already runs.
    bool run(const std::string& programPath, const std::string& address, int port);
    // Stops accepting at once and ends the jobs in progress.
    void stop();
    // The port listened on, -1 when not running.
    int getPort() const { return _loop.port(); }

    // Builds the archive of the `count` newest log files; returns it open
    // for reading (see createLogArchive).
    int createProxyLogsTar(const std::string& archivePath, size_t count);

private:
    class Connection;

    void _serve(int client, const sockaddr_in& peer);
    // False when the job failed or was refused (logged).
    bool fileTransferFromTerminalProcess(Connection& connection, const uint8_t* request, size_t length);
    bool proxyLogsTransferProcess(Connection& connection);
    std::string _programDirectory() const;
    std::string _uploadDirectory() const;
    std::string _archiveDirectory() const;
    // Why an upload of `name` and `size` would pass a cap of `directory`;
    // empty when it fits. Needs _uploadsLock.
    std::optional<std::string> _overCaps(const std::string& directory, const std::string& name, uint64_t size);
    void _removeOldBrokenUploads(const std::string& directory) const;

    const std::chrono::milliseconds _idleLimit;
    const std::chrono::milliseconds _baseDeadline;
    std::string programPath;
    std::string logsDirPath;
    std::string _uploadDirectoryPath;
    std::string _archiveDirectoryPath;
    // Uploads in progress: temporary file name -> announced size. A leaf lock,
    // held while the caps are checked and the temporary file is created.
    std::mutex _uploadsLock;
    std::map<std::string, uint64_t> _uploadsInProgress;
    AcceptLoop _loop;
};

} // namespace kiv_proxy
