#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "LibMisc/AcceptLoop.h"

namespace kiv_proxy {

// One job per TCP connection, chosen by the client's first byte: receive a
// file the terminal uploads into the program's directory, or send the
// newest log files as a .tar.gz. Connections are served one at a time, on
// the accept thread. Uploads come only from clients on this machine, never
// replace the program or the configuration, and replace a file only once
// their digest matched.
class FileTransfer {
public:
    static constexpr size_t kLogFilesInArchive = 7;
    // How long a client may take no bytes before it is given up.
    static constexpr std::chrono::milliseconds kSendStallTimeout{30000};

    explicit FileTransfer(std::chrono::milliseconds sendStallTimeout = kSendStallTimeout);
    // Stops accepting; waits for the job in progress.
    ~FileTransfer();
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // Directory whose log files the archive takes.
    void setLogsDirPath(const std::string& path) { logsDirPath = path; }
    // Listens on address:port (port 0 picks a free one) and starts
    // accepting. Files go to the directory of `programPath`. False when the
    // service cannot listen or already runs.
    bool run(const std::string& programPath, const std::string& address, int port);
    // Stops accepting at once; a job in progress ends first.
    void stop();
    // The port listened on, -1 when not running.
    int getPort() const { return _loop.port(); }

    // Builds the archive of the `count` newest log files.
    void createProxyLogsTar(const std::string& archivePath, size_t count);

private:
    void _serve(int client, const sockaddr_in& peer);
    // False when the job failed or was refused (logged).
    bool fileTransferFromTerminalProcess(int socket, const uint8_t* request, size_t length);
    bool proxyLogsTransferProcess(int socket);
    bool sendAck(int socket) const;
    bool sendNak(int socket) const;
    std::string _programDirectory() const;

    const std::chrono::milliseconds _sendStallTimeout;
    std::string programPath;
    std::string logsDirPath;
    AcceptLoop _loop;
};

} // namespace kiv_proxy
