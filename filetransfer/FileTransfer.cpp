#include "filetransfer/FileTransfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <system_error>
#include <vector>

#include "LibMisc/Confirmation.h"
#include "LibMisc/LocalPeer.h"
#include "LibMisc/ServiceCounters.h"
#include "LibMisc/SocketIo.h"
#include "LibMisc/TcpSocket.h"
#include "filetransfer/FileApi.h"
#include "filetransfer/FileInputStream.h"
#include "filetransfer/IncomingFile.h"
#include "filetransfer/LogArchive.h"
#include "filetransfer/MD5.h"
#include "filetransfer/ProxyFileTransferProtocol.h"
#include "logging/Logger.h"

namespace kiv_proxy {

namespace {
using Protocol = ProxyFileTransferProtocol;

constexpr size_t kRequestBytes = 1024;
// One silent client must not block the service for everyone behind it.
constexpr auto kReceiveTimeout = std::chrono::seconds(30);
const char* const kArchiveName = "ProxyLogs.tar.gz";

auto& coreLog() { return logger::Log::s_CoreLogger; }

// One receive that waits at most kReceiveTimeout; 0 when the peer closed,
// below 0 on failure or time-out.
int receive(int socket, uint8_t* buffer, size_t length)
{
    for (;;) {
        switch (waitForEvents(socket, POLLIN, kReceiveTimeout)) {
        case WaitResult::Ready:
            break;
        case WaitResult::TimedOut:
            errno = ETIMEDOUT;
            return -1;
        case WaitResult::Failed:
            return -1;
        }
        const ssize_t received = recv(socket, buffer, length, 0);
        if (received >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return static_cast<int>(received);
    }
}

// Exactly `length` bytes; the last result of receive() when they do not come.
int receiveAll(int socket, uint8_t* buffer, size_t length)
{
    size_t total = 0;
    while (total < length) {
        const int received = receive(socket, buffer + total, length - total);
        if (received <= 0)
            return received;
        total += static_cast<size_t>(received);
    }
    return static_cast<int>(total);
}

// The configuration's file name: it may sit beside the program, which an
// upload must not replace either.
const char* const kConfigFileName = "ProxyConfig.ini";
// Left free on the disk by an upload, for the logs and the service itself.
constexpr uint64_t kFreeSpaceReserve = 64ull * 1024 * 1024;
// An upload whose digest does not match is kept under its name plus this.
const char* const kBrokenSuffix = ".part";

bool isControlByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// A name that stays inside the program's directory, without control bytes.
bool isSafeFileName(const std::string& name)
{
    return !name.empty() && name != "." && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos && std::none_of(name.begin(), name.end(), isControlByte);
}

// What an upload may take in `directory` and leave the reserve free; 0 when unknown.
uint64_t uploadRoom(const std::string& directory)
{
    struct statvfs status {};
    if (statvfs(directory.c_str(), &status) != 0)
        return 0;
    const uint64_t free = static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
    return free > kFreeSpaceReserve ? free - kFreeSpaceReserve : 0;
}

// Beside the good file, which it must not replace: it may still show what came.
void keepBroken(IncomingFile& file, const std::string& path)
{
    if (!file.moveTo(path + kBrokenSuffix))
        coreLog()->error("[File Transfer] Cannot keep the broken upload: {}", std::strerror(errno));
}
} // namespace

FileTransfer::FileTransfer(std::chrono::milliseconds sendStallTimeout)
    : _sendStallTimeout(sendStallTimeout),
      _loop("[File Transfer]", AcceptLoop::Clients::NonBlocking,
            [this](int client, const sockaddr_in& peer) { _serve(client, peer); })
{
}

FileTransfer::~FileTransfer() { stop(); }

bool FileTransfer::run(const std::string& programPath, const std::string& address, int port)
{
    if (_loop.port() >= 0) {
        coreLog()->error("[File Transfer] Already running");
        return false;
    }
    this->programPath = programPath;
    if (_loop.open(address, port) != AcceptLoop::OpenResult::Ok) {
        coreLog()->error("[File Transfer] Cannot listen on {}:{}", address, port);
        return false;
    }
    coreLog()->info("[File Transfer] Start FileTransfer thread");
    try {
        _loop.start();
    } catch (const std::system_error& error) {
        coreLog()->error("[File Transfer] Cannot start: {}", error.what());
        _loop.stop();
        return false;
    }
    return true;
}

void FileTransfer::stop()
{
    if (_loop.port() < 0)
        return;
    _loop.stop();
    coreLog()->info("[File Transfer]: End RunLoop");
}

void FileTransfer::createProxyLogsTar(const std::string& archivePath, size_t count)
{
    createLogArchive(archivePath, logsDirPath.empty() ? programPath : logsDirPath, count);
}

void FileTransfer::_serve(int descriptor, const sockaddr_in& peer)
{
    const UniqueDescriptor client(descriptor);
    count(Counted::FileTransfer);
    // The logs may hold payment traffic and uploads replace files beside the
    // program: both are for this machine only.
    if (!admitLocalPeer("[File Transfer]", descriptor, peer)) {
        count(Counted::FileTransferError);
        return;
    }
    uint8_t request[kRequestBytes];
    const int received = receive(descriptor, request, sizeof(request));
    if (received <= 0) {
        count(Counted::FileTransferError);
        return;
    }
    bool done = false;
    try {
        if (request[0] == Protocol::SendLogs)
            done = proxyLogsTransferProcess(descriptor);
        else if (request[0] == Protocol::ReceiveFile)
            done = fileTransferFromTerminalProcess(descriptor, request, static_cast<size_t>(received));
    } catch (const std::exception& error) {
        coreLog()->error("[File Transfer] {}", error.what());
    }
    if (!done)
        count(Counted::FileTransferError);
}

bool FileTransfer::fileTransferFromTerminalProcess(int socket, const uint8_t* request, size_t length)
{
    Protocol::FileInfoData info;
    Protocol::unpack(request, length, info);
    const std::string shownName = printableForLog(info.fileName);
    coreLog()->info("[File Transfer] Filename: {} ", shownName);
    coreLog()->info("[File transfer] FileSize: {} ", info.fileSize);
    coreLog()->info("[File transfer] MD5 sum: {} ", printableForLog(info.md5));

    if (!isSafeFileName(info.fileName) || info.fileName == localPath(programPath) ||
        info.fileName == kConfigFileName) {
        coreLog()->error("[File Transfer] Refused file name '{}'", shownName);
        sendNak(socket);
        return false;
    }
    const std::string directory = _programDirectory();
    if (info.fileSize > uploadRoom(directory)) {
        coreLog()->error("[File Transfer] Refused file '{}': {} bytes do not fit on the disk", shownName,
                         info.fileSize);
        sendNak(socket);
        return false;
    }
    sendAck(socket);

    IncomingFile file(directory, info.fileName);
    if (!file.isOpen()) {
        coreLog()->error("[File Transfer] Cannot open file to write");
        return false;
    }
    const std::string path = directory + "/" + info.fileName;
    coreLog()->info("[File Transfer] Start reading");
    // The digest is taken from the bytes as they arrive. After a failed
    // write the rest is still taken, so that the refusal comes at the end.
    hashlib::MD5 digest;
    bool written = true;
    std::vector<uint8_t> block(static_cast<size_t>(getBufferSize()));
    for (uint64_t total = 0; total < info.fileSize;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), info.fileSize - total));
        const int received = receive(socket, block.data(), want);
        if (received <= 0) {
            keepBroken(file, path);
            coreLog()->error("[File Transfer] Read error");
            return false;
        }
        written = written && file.write(block.data(), static_cast<size_t>(received));
        digest.add(block.data(), static_cast<size_t>(received));
        total += static_cast<uint64_t>(received);
    }
    if (!written) {
        coreLog()->error("[File Transfer] Cannot write file");
        sendNak(socket);
        return false;
    }
    if (digest.getHash() != info.md5) {
        coreLog()->error("[File Transfer] MD5 hash sum is not match");
        keepBroken(file, path);
        sendNak(socket);
        return false;
    }
    if (!file.moveTo(path)) {
        coreLog()->error("[File Transfer] Cannot replace '{}': {}", shownName, std::strerror(errno));
        sendNak(socket);
        return false;
    }
    return sendAck(socket);
}

bool FileTransfer::proxyLogsTransferProcess(int socket)
{
    const std::string archivePath = _programDirectory() + "/" + kArchiveName;
    createProxyLogsTar(archivePath, kLogFilesInArchive);
    const std::string md5 = hashlib::MD5::digestFile(archivePath);
    coreLog()->info("[File Transfer]: Calculated MD5 hash: {} ", md5);

    FileInputStream archive;
    if (!archive.openFromFile(archivePath)) {
        coreLog()->error("[File Transfer]: Error when openening tar file");
        return false;
    }
    const int64_t size = archive.getSize();
    if (size < 0 || size > UINT32_MAX) {
        coreLog()->error("[File Transfer]: Error when openening tar file");
        return false;
    }
    uint8_t header[Protocol::kHeaderSize];
    Protocol::pack(header, sizeof(header), {Protocol::SendLogs, static_cast<uint32_t>(size), md5, {}});
    if (!sendAll(socket, header, sizeof(header), _sendStallTimeout)) {
        coreLog()->error("[File Transfer] Data send with '{}' error", -1);
        return false;
    }

    uint8_t reply[2];
    const int received = receiveAll(socket, reply, sizeof(reply));
    if (received <= 0) {
        coreLog()->error("[File Transfer] Recv header with '{}' error", received);
        return false;
    }
    if (reply[0] == LibMisc::Confirmation::kPrefix && reply[1] == LibMisc::Confirmation::kNak) {
        coreLog()->error("[File Transfer] Log archive refused");
        return false;
    }
    if (reply[0] != LibMisc::Confirmation::kPrefix && reply[1] != LibMisc::Confirmation::kNak) {
        coreLog()->error("[File Transfer] Bad data send");
        return false;
    }

    coreLog()->info("[File Transfer]: Send {} bytes", size);
    std::vector<uint8_t> block(static_cast<size_t>(getBufferSize()));
    for (int64_t sent = 0; sent < size;) {
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(block.size()), size - sent);
        if (archive.read(block.data(), want) != want) {
            coreLog()->error("[File Transfer] Error while reading file");
            return false;
        }
        if (!sendAll(socket, block.data(), static_cast<size_t>(want), _sendStallTimeout)) {
            coreLog()->error("[File Transfer] Error while writing file");
            return false;
        }
        sent += want;
    }
    coreLog()->info("[File Transfer] Log file transfering end");
    return true;
}

bool FileTransfer::sendAck(int socket) const
{
    return sendAll(socket, LibMisc::Confirmation::kAccepted, sizeof(LibMisc::Confirmation::kAccepted), _sendStallTimeout);
}

bool FileTransfer::sendNak(int socket) const
{
    return sendAll(socket, LibMisc::Confirmation::kRefused, sizeof(LibMisc::Confirmation::kRefused), _sendStallTimeout);
}

// parentFolder() drops the leading "/", which would tie the directory to the
// working directory; the files belong next to the program whatever that is.
std::string FileTransfer::_programDirectory() const
{
    if (programPath.find('/') == std::string::npos)
        return ".";
    const std::string parent = parentFolder(programPath);
    return programPath.front() == '/' ? "/" + parent : parent;
}

} // namespace kiv_proxy
