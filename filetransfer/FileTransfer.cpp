/*
 * Serves TCP clients through an AcceptLoop that hands each accepted, non-blocking socket to _serve
 * on a thread of its own; _serve admits only peers on this machine, takes one first request and
 * picks the upload job or the log-archive job by its first byte. Both jobs talk through a
 * Connection, which bounds every wait by the idle limit and the whole exchange by a deadline that
 * allowFor stretches once the file's size is known. An upload is written to an IncomingFile under
 * a temporary name, registered in _uploadsInProgress under _uploadsLock so that uploads running at
 * once count toward the directory's caps, and moved over its target only after its MD5 matched;
 * one that breaks off or mismatches is kept as *.part, and run() removes such files after a day.
 * The log job builds the archive, sends a header with its size and MD5, waits for a two-byte reply
 * and then streams the file.
 */
#include "filetransfer/FileTransfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "LibMisc/Confirmation.h"
#include "LibMisc/FileSystem.h"
#include "LibMisc/LocalPeer.h"
#include "LibMisc/ServiceCounters.h"
#include "LibMisc/SocketIo.h"
#include "LibMisc/TcpSocket.h"
#include "filetransfer/FileApi.h"
#include "filetransfer/IncomingFile.h"
#include "filetransfer/LogArchive.h"
#include "filetransfer/MD5.h"
#include "filetransfer/ProxyFileTransferProtocol.h"
#include "logging/Logger.h"

namespace kiv_proxy {

namespace {
using Protocol = ProxyFileTransferProtocol;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The first request is taken by a single receive() of at most this many bytes; unpack() sees only
// what that one call returned.
constexpr size_t kRequestBytes = 1024;
// Made in the archive directory for each log request; _overCaps skips an entry of this name when
// uploads share that directory.
const char* const kArchiveName = "ProxyLogs.tar.gz";
// The configuration's file name: it may sit beside the program, which an
// upload must not replace either.
const char* const kConfigFileName = "ProxyConfig.ini";
// Left free on the disk by an upload, for the logs and the service itself.
constexpr uint64_t kFreeSpaceReserve = 64ull * 1024 * 1024;
// An upload whose digest does not match is kept under its name plus this.
const char* const kBrokenSuffix = ".part";

auto& coreLog() { return logger::Log::s_CoreLogger; }

bool isControlByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x00 to 0x1F and DEL; a name such as "a\tb" is refused by isSafeFileName.
    return byte < 0x20 || byte == 0x7F;
}

// A name that stays inside the directory, without control bytes.
bool isSafeFileName(const std::string& name)
{
    // Any "..", even inside "a..b", is refused, as are "/", "." alone and the empty name, so the
    // name can only denote an entry of the directory itself.
    return !name.empty() && name != "." && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos && std::none_of(name.begin(), name.end(), isControlByte);
}

bool endsWith(const std::string& text, const std::string& end)
{
    // The length check comes first, so a text shorter than `end` gives false instead of an
    // out-of-range compare; endsWith("x.part", ".part") compares the last five characters.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What an upload may take in `directory` and leave the reserve free; 0 when unknown.
uint64_t uploadRoom(const std::string& directory)
{
    struct statvfs status {};
    if (statvfs(directory.c_str(), &status) != 0)
        return 0;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize: 100000 blocks
    // of 4096 bytes give 409,600,000 bytes, which less the 67,108,864-byte reserve leaves
    // 342,491,136.
    const uint64_t free = static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
    // When the disk cannot be read or holds less than the reserve the room is 0, so only an upload
    // of zero bytes still fits.
    return free > kFreeSpaceReserve ? free - kFreeSpaceReserve : 0;
}

// Beside the good file, which it must not replace: it may still show what came.
void keepBroken(IncomingFile& file, const std::string& path)
{
    // For "update.bin" the bytes stay in "update.bin.part"; the log shows errno as moveTo left it.
    if (!file.moveTo(path + kBrokenSuffix))
        coreLog()->error("[File Transfer] Cannot keep the broken upload: {}", std::strerror(errno));
}

// "directory 'D' is unsafe (why)" when files must not be created in it.
std::optional<std::string> unsafeDirectory(const std::string& directory)
{
    const auto reason = LibMisc::FileSystem::unsafeDirectoryReason(directory);
    if (!reason)
        return std::nullopt;
    return "directory '" + directory + "' is unsafe (" + *reason + ")";
}

// Called by the loop for a connection beyond kMaxConnections, or with a reason when no thread
// could be started for it.
void refuseOverflow(int descriptor, const std::optional<std::string>& noThread)
{
    // Declared first, so the socket is closed only when the function returns, after
    // logRefusedConnection still used its number.
    const UniqueDescriptor client(descriptor);
    // Counted as a connection and as an error, the same pair a served connection that fails adds.
    count(Counted::FileTransfer);
    count(Counted::FileTransferError);
    const std::string why = noThread ? "no thread to serve it: " + *noThread
                                     : std::to_string(FileTransfer::kMaxConnections) + " connections served already";
    logRefusedConnection("[File Transfer]", descriptor, why);
}
} // namespace

// One client's socket and the limits of its waits: no byte for the idle
// limit, or the total deadline passed, gives it up.
class FileTransfer::Connection {
public:
    Connection(int socket, milliseconds idleLimit, milliseconds baseDeadline)
        : _socket(socket), _idleLimit(idleLimit), _baseDeadline(baseDeadline), _start(Clock::now()),
          _deadline(_start + baseDeadline)
    {
    }

    // The deadline from the start, for a file of `bytes` at the slowest rate.
    void allowFor(uint64_t bytes)
    {
        // Recomputed from _start, so a second call replaces the first instead of adding; a
        // 1,048,576-byte file gives 1,048,576 * 1000 / 4096 = 256,000 ms, a deadline 376,000 ms
        // after the start.
        _deadline = _start + _baseDeadline + milliseconds(bytes * 1000 / kSlowestBytesPerSecond);
    }

    // One receive: the count, 0 when the peer closed, below 0 on failure
    // or when given up.
    int receive(uint8_t* buffer, size_t length)
    {
        for (;;) {
            // Taken again on each pass, so retries after EINTR or EAGAIN still end at the
            // deadline.
            const auto left = std::chrono::duration_cast<milliseconds>(_deadline - Clock::now());
            if (left.count() <= 0)
                return _giveUp(true);
            // Each wait is cut to what is left: with 5 s left and a 30 s idle limit it waits 5 s.
            switch (waitForEvents(_socket, POLLIN, std::min(_idleLimit, left))) {
            case WaitResult::Ready:
                break;
            case WaitResult::TimedOut:
                // A wait cut by the deadline (left at most the idle limit) is reported as the
                // deadline, any other as the idle limit.
                return _giveUp(left <= _idleLimit);
            case WaitResult::Failed:
                // A failed poll returns -1 without a reason, so givenUp() stays empty.
                return -1;
            }
            const ssize_t received = recv(_socket, buffer, length, 0);
            // The socket is non-blocking, so readiness that yields no byte loops back to wait; 0
            // means the peer closed and is returned as is.
            if (received >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return static_cast<int>(received);
        }
    }

    // Exactly `length` bytes; the last result of receive() when they do not come.
    int receiveAll(uint8_t* buffer, size_t length)
    {
        size_t total = 0;
        while (total < length) {
            const int received = receive(buffer + total, length - total);
            // On a close or a failure the bytes already read are not reported; the caller sees
            // only 0 or below.
            if (received <= 0)
                return received;
            total += static_cast<size_t>(received);
        }
        return static_cast<int>(total);
    }

    bool send(const void* data, size_t length)
    {
        if (sendAll(_socket, data, length, _idleLimit, _deadline))
            return true;
        // sendAll's waits are cut to whole milliseconds before the deadline.
        if (errno == ETIMEDOUT)
            _giveUp(_deadline - Clock::now() < milliseconds(1));
        return false;
    }
    // The whole Confirmation constant is sent, its size taken by sizeof.
    bool sendAck() { return send(LibMisc::Confirmation::kAccepted, sizeof(LibMisc::Confirmation::kAccepted)); }
    bool sendNak() { return send(LibMisc::Confirmation::kRefused, sizeof(LibMisc::Confirmation::kRefused)); }

    // Why it was given up; empty when it was not.
    const std::string& givenUp() const { return _givenUp; }

private:
    int _giveUp(bool atDeadline)
    {
        // Measured to the current deadline, so after allowFor the message includes the file's
        // share, such as "not done within 376000 ms".
        const auto limit = std::chrono::duration_cast<milliseconds>(_deadline - _start);
        _givenUp = atDeadline ? "not done within " + std::to_string(limit.count()) + " ms"
                              : "no byte for " + std::to_string(_idleLimit.count()) + " ms";
        // Set so that callers testing errno see a timeout, as they would from sendAll.
        errno = ETIMEDOUT;
        return -1;
    }

    const int _socket;
    const milliseconds _idleLimit;
    const milliseconds _baseDeadline;
    const Clock::time_point _start;
    Clock::time_point _deadline;
    std::string _givenUp;
};

// The loop is asked for non-blocking clients, which Connection::receive relies on when recv finds
// nothing.
FileTransfer::FileTransfer(milliseconds idleLimit, milliseconds baseDeadline)
    : _idleLimit(idleLimit), _baseDeadline(baseDeadline),
      _loop("[File Transfer]", AcceptLoop::Clients::NonBlocking,
            [this](int client, const sockaddr_in& peer) { _serve(client, peer); })
{
}

FileTransfer::~FileTransfer() { stop(); }

bool FileTransfer::run(const std::string& programPath, const std::string& address, int port)
{
    // A port of 0 or more means a loop is open; a second run is refused before programPath
    // changes.
    if (_loop.port() >= 0) {
        coreLog()->error("[File Transfer] Already running");
        return false;
    }
    // Set before the directory checks below, since _programDirectory is derived from it.
    this->programPath = programPath;
    if (_loop.open(address, port) != AcceptLoop::OpenResult::Ok) {
        coreLog()->error("[File Transfer] Cannot listen on {}:{}", address, port);
        return false;
    }
    // Said once here; each request it refuses says it again.
    const std::string uploads = _uploadDirectory();
    const std::string archives = _archiveDirectory();
    // Old broken uploads are removed only when the upload directory passed the check.
    if (const auto unsafe = unsafeDirectory(uploads))
        coreLog()->error("[File Transfer] Upload {}: uploads{} are refused", *unsafe,
                         uploads == archives ? " and log archives" : "");
    else
        _removeOldBrokenUploads(uploads);
    // When both are the same directory it was checked once above and that message already names
    // the archives.
    if (uploads != archives) {
        if (const auto unsafe = unsafeDirectory(archives))
            coreLog()->error("[File Transfer] Log archive {}: log archives are refused", *unsafe);
    }
    coreLog()->info("[File Transfer] Start FileTransfer thread");
    try {
        // Thread creation may throw std::system_error; the loop opened above is stopped before the
        // failure is reported.
        _loop.startServing(kMaxConnections, refuseOverflow);
    } catch (const std::system_error& error) {
        coreLog()->error("[File Transfer] Cannot start: {}", error.what());
        _loop.stop();
        return false;
    }
    return true;
}

void FileTransfer::stop()
{
    // Before run, or a second time, it does nothing; the destructor relies on that.
    if (_loop.port() < 0)
        return;
    _loop.stop();
    coreLog()->info("[File Transfer]: End RunLoop");
}

int FileTransfer::createProxyLogsTar(const std::string& archivePath, size_t count)
{
    // When no logs directory was set, programPath is passed in its place.
    return createLogArchive(archivePath, logsDirPath.empty() ? programPath : logsDirPath, count);
}

void FileTransfer::_serve(int descriptor, const sockaddr_in& peer)
{
    // Owns the socket, so it is closed on every return below.
    const UniqueDescriptor client(descriptor);
    // Counted before the peer check, so refused peers are counted as connections too.
    count(Counted::FileTransfer);
    // The logs may hold payment traffic and uploads replace files beside the
    // program: both are for this machine only.
    if (!admitLocalPeer("[File Transfer]", descriptor, peer)) {
        count(Counted::FileTransferError);
        return;
    }
    Connection connection(descriptor, _idleLimit, _baseDeadline);
    uint8_t request[kRequestBytes];
    // A close (0) or a failure before any byte ends the connection without a job, counted as an
    // error.
    const int received = connection.receive(request, sizeof(request));
    bool done = false;
    if (received > 0) {
        try {
            // Any other first byte gets no reply; done stays false and an error is counted.
            if (request[0] == Protocol::SendLogs)
                done = proxyLogsTransferProcess(connection);
            else if (request[0] == Protocol::ReceiveFile)
                done = fileTransferFromTerminalProcess(connection, request, static_cast<size_t>(received));
        } catch (const std::exception& error) {
            // Exceptions from either job stop here, so the serving thread is not ended by them;
            // done stays false.
            coreLog()->error("[File Transfer] {}", error.what());
        }
    }
    if (!connection.givenUp().empty())
        coreLog()->warn("[File Transfer] Connection from {} given up: {}", peerAddressText(peer), connection.givenUp());
    if (!done)
        count(Counted::FileTransferError);
}

bool FileTransfer::fileTransferFromTerminalProcess(Connection& connection, const uint8_t* request, size_t length)
{
    Protocol::FileInfoData info;
    Protocol::unpack(request, length, info);
    const std::string shownName = printableForLog(info.fileName);
    coreLog()->info("[File Transfer] Filename: {} ", shownName);
    coreLog()->info("[File transfer] FileSize: {} ", info.fileSize);
    coreLog()->info("[File transfer] MD5 sum: {} ", printableForLog(info.md5));

    // Checked before anything is opened or counted: names that could leave the directory, the
    // program's name as localPath gives it, and the configuration's name; each refusal answers
    // with a NAK.
    if (!isSafeFileName(info.fileName) || info.fileName == localPath(programPath) ||
        info.fileName == kConfigFileName) {
        coreLog()->error("[File Transfer] Refused file name '{}'", shownName);
        connection.sendNak();
        return false;
    }
    const std::string directory = _uploadDirectory();
    if (const auto unsafe = unsafeDirectory(directory)) {
        coreLog()->error("[File Transfer] Refused file '{}': upload {}", shownName, *unsafe);
        connection.sendNak();
        return false;
    }
    // The free-space check runs without the lock; the caps below are checked under it.
    if (info.fileSize > uploadRoom(directory)) {
        coreLog()->error("[File Transfer] Refused file '{}': {} bytes do not fit on the disk", shownName,
                         info.fileSize);
        connection.sendNak();
        return false;
    }

    // Counted in the caps from the check until its file is moved or removed.
    struct InProgress {
        FileTransfer& service;
        std::string name;
        ~InProgress()
        {
            if (name.empty())
                return;
            const std::lock_guard<std::mutex> guard(service._uploadsLock);
            service._uploadsInProgress.erase(name);
        }
    } inProgress{*this, {}};
    std::unique_ptr<IncomingFile> file;
    {
        // Held across the caps check and the file's creation, so two uploads cannot both pass caps
        // that have room for one.
        const std::lock_guard<std::mutex> guard(_uploadsLock);
        if (const auto refusal = _overCaps(directory, info.fileName, info.fileSize)) {
            coreLog()->error("[File Transfer] Refused file '{}': {}", shownName, *refusal);
            connection.sendNak();
            return false;
        }
        file = std::make_unique<IncomingFile>(directory, info.fileName);
        if (!file->isOpen()) {
            coreLog()->error("[File Transfer] Cannot open file to write: {}", std::strerror(errno));
            connection.sendNak();
            return false;
        }
        // Keyed by the temporary name, which _overCaps skips in the directory listing so the file
        // is not counted twice.
        inProgress.name = file->temporaryName();
        _uploadsInProgress[inProgress.name] = info.fileSize;
    }
    // The deadline grows with the announced size before the ACK asks the terminal to start
    // sending.
    connection.allowFor(info.fileSize);
    connection.sendAck();

    const std::string path = directory + "/" + info.fileName;
    coreLog()->info("[File Transfer] Start reading");
    // The digest is taken from the bytes as they arrive. After a failed
    // write the rest is still taken, so that the refusal comes at the end.
    hashlib::MD5 digest;
    bool written = true;
    std::vector<uint8_t> block(static_cast<size_t>(getBufferSize()));
    for (uint64_t total = 0; total < info.fileSize;) {
        // Never more than what is still announced: with a block of 8192 and 20,000 bytes it asks
        // for 8192, 8192, then 3616.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), info.fileSize - total));
        const int received = connection.receive(block.data(), want);
        // A close or a timeout in mid-file keeps what arrived as *.part and sends no NAK.
        if (received <= 0) {
            keepBroken(*file, path);
            coreLog()->error("[File Transfer] Read error");
            return false;
        }
        // After the first failed write `written` stays false and no more writes are tried, while
        // the bytes are still read and hashed.
        written = written && file->write(block.data(), static_cast<size_t>(received));
        digest.add(block.data(), static_cast<size_t>(received));
        total += static_cast<uint64_t>(received);
    }
    if (!written) {
        coreLog()->error("[File Transfer] Cannot write file");
        connection.sendNak();
        return false;
    }
    // The digest text is compared with the announced one byte for byte.
    if (digest.getHash() != info.md5) {
        coreLog()->error("[File Transfer] MD5 hash sum is not match");
        keepBroken(*file, path);
        connection.sendNak();
        return false;
    }
    // Only here is an existing file of that name replaced.
    if (!file->moveTo(path)) {
        coreLog()->error("[File Transfer] Cannot replace '{}': {}", shownName, std::strerror(errno));
        connection.sendNak();
        return false;
    }
    // The job succeeds only when the final ACK was sent.
    return connection.sendAck();
}

std::optional<std::string> FileTransfer::_overCaps(const std::string& directory, const std::string& name,
                                                   uint64_t size)
{
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir)
        return "cannot read the upload directory: " + std::string(std::strerror(errno));
    // Files the service keeps there itself do not count.
    const bool besideProgram = directory == _programDirectory();
    const bool besideArchive = directory == _archiveDirectory();
    // Uploads in progress count by their announced sizes, not by the bytes they hold so far.
    size_t files = _uploadsInProgress.size();
    uint64_t bytes = 0;
    for (const auto& upload : _uploadsInProgress)
        bytes += upload.second;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string entryName = entry->d_name;
        // What the upload replaces leaves its place to it.
        if (entryName == "." || entryName == ".." || entryName == name || _uploadsInProgress.count(entryName) > 0 ||
            (besideProgram && entryName == localPath(programPath)) || (besideArchive && entryName == kArchiveName))
            continue;
        struct stat status {};
        // Symbolic links are not followed: a link counts as a file but adds no bytes; directories
        // and entries gone meanwhile are skipped.
        if (fstatat(dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode))
            continue;
        ++files;
        if (S_ISREG(status.st_mode))
            bytes += static_cast<uint64_t>(status.st_size);
    }
    // The upload itself makes one more: 99 files pass (100 at most), 100 are refused.
    if (files + 1 > kMaxUploadFiles)
        return std::to_string(files) + " files in the upload directory already, at most " +
               std::to_string(kMaxUploadFiles);
    // 200 MiB present plus a 60 MiB upload make 260 MiB, over the 256 MiB cap, so it is refused.
    if (bytes + size > kMaxUploadBytes)
        return std::to_string(bytes + size) + " bytes in the upload directory with it, at most " +
               std::to_string(kMaxUploadBytes);
    return std::nullopt;
}

void FileTransfer::_removeOldBrokenUploads(const std::string& directory) const
{
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir)
        return;
    // Wall-clock time, since it is compared with the files' modification times.
    const auto oldest = std::chrono::system_clock::now() - kBrokenUploadAge;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        struct stat status {};
        // Only regular files named *.part whose modification time is over kBrokenUploadAge old are
        // removed; links are not followed.
        if (!endsWith(name, kBrokenSuffix) ||
            fstatat(dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            std::chrono::system_clock::from_time_t(status.st_mtime) >= oldest)
            continue;
        if (unlinkat(dirfd(dir.get()), entry->d_name, 0) == 0)
            coreLog()->info("[File Transfer] Removed the broken upload '{}': older than a day", printableForLog(name));
        else
            coreLog()->warn("[File Transfer] Cannot remove the broken upload '{}': {}", printableForLog(name),
                            std::strerror(errno));
    }
}

bool FileTransfer::proxyLogsTransferProcess(Connection& connection)
{
    const std::string directory = _archiveDirectory();
    if (const auto unsafe = unsafeDirectory(directory)) {
        coreLog()->error("[File Transfer] Log archive refused: {}", *unsafe);
        connection.sendNak();
        return false;
    }
    const std::string archivePath = directory + "/" + kArchiveName;
    // Turns an exception from building the archive into -1, so the client still gets a NAK.
    const int created = [&] {
        try {
            return createProxyLogsTar(archivePath, kLogFilesInArchive);
        } catch (const std::exception& error) {
            coreLog()->error("[File Transfer] {}", error.what());
            return -1;
        }
    }();
    if (created < 0) {
        connection.sendNak();
        return false;
    }
    // Owns the archive's descriptor, closed on every return below.
    const UniqueDescriptor archive(created);
    hashlib::MD5 digest;
    // Hashing reads through the descriptor and leaves its offset at the end, hence the lseek back
    // to 0 below.
    if (!digest.addFrom(archive.get())) {
        coreLog()->error("[File Transfer]: Error when openening tar file");
        return false;
    }
    const std::string md5 = digest.getHash();
    coreLog()->info("[File Transfer]: Calculated MD5 hash: {} ", md5);
    struct stat status {};
    // Sizes above UINT32_MAX are refused because the header carries the size in 32 bits.
    if (fstat(archive.get(), &status) != 0 || status.st_size > UINT32_MAX || lseek(archive.get(), 0, SEEK_SET) != 0) {
        coreLog()->error("[File Transfer]: Error when openening tar file");
        return false;
    }
    const int64_t size = status.st_size;
    connection.allowFor(static_cast<uint64_t>(size));
    uint8_t header[Protocol::kHeaderSize];
    // The header holds the job byte, the size, the digest text and an empty file name.
    Protocol::pack(header, sizeof(header), {Protocol::SendLogs, static_cast<uint32_t>(size), md5, {}});
    if (!connection.send(header, sizeof(header))) {
        coreLog()->error("[File Transfer] Data send with '{}' error", -1);
        return false;
    }

    uint8_t reply[2];
    // receiveAll waits for both reply bytes, under the deadline allowFor just set.
    const int received = connection.receiveAll(reply, sizeof(reply));
    if (received <= 0) {
        coreLog()->error("[File Transfer] Recv header with '{}' error", received);
        return false;
    }
    // A prefix followed by NAK is the client's refusal.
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
    // A short read of the archive or a failed send ends the job with false, after the header was
    // already accepted.
    for (int64_t sent = 0; sent < size;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), size - sent));
        if (read(archive.get(), block.data(), want) != static_cast<ssize_t>(want)) {
            coreLog()->error("[File Transfer] Error while reading file");
            return false;
        }
        if (!connection.send(block.data(), want)) {
            coreLog()->error("[File Transfer] Error while writing file");
            return false;
        }
        sent += static_cast<int64_t>(want);
    }
    coreLog()->info("[File Transfer] Log file transfering end");
    return true;
}

// parentFolder() drops the leading "/", which would tie the directory to the
// working directory; the files belong next to the program whatever that is.
std::string FileTransfer::_programDirectory() const
{
    // A bare program name has no directory part, so the working directory is used.
    if (programPath.find('/') == std::string::npos)
        return ".";
    const std::string parent = parentFolder(programPath);
    // The leading "/" is put back only when programPath had one, so a relative path stays
    // relative.
    return programPath.front() == '/' ? "/" + parent : parent;
}

std::string FileTransfer::_uploadDirectory() const
{
    // Taken anew for each request, so a setting changed later applies to the next one.
    return _uploadDirectoryPath.empty() ? _programDirectory() : _uploadDirectoryPath;
}

std::string FileTransfer::_archiveDirectory() const
{
    return _archiveDirectoryPath.empty() ? _programDirectory() : _archiveDirectoryPath;
}

} // namespace kiv_proxy
