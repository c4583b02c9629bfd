/*
 * Builds a gzip-compressed ustar archive member by member. addFile opens each source without
 * following links and writes a header that fillHeader completes with its checksum. It then copies
 * exactly the declared size and pads to a 512-byte record, and finish appends two zero records and
 * closes. Write errors do not interrupt the work: _write records them in _failed, and finish
 * raises once at the end.
 */
#include "filetransfer/TarWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "LibMisc/SocketIo.h"
#include "filetransfer/FileApi.h"

namespace kiv_proxy {

namespace {
constexpr size_t kCopyBlock = 8192;
constexpr uint32_t kMemberMode = 0644;
// The largest value of the 11 octal digits of the size and time fields.
constexpr uint64_t kMaxOctal11 = 077777777777ULL;

template <size_t N>
void fillText(char (&field)[N], const std::string& text)
{
    // Copies no terminator: the header was zeroed first, and a text of N bytes or more fills the
    // whole field, cut at N.
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

int createNew(const std::string& path)
{
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (descriptor < 0)
        throw std::runtime_error("Failed to open gzip output file");
    return descriptor;
}
} // namespace

TarWriter::TarWriter(const std::string& path) : TarWriter(createNew(path)) {}

// A negative descriptor throws without closing anything; a failed gzdopen closes the valid one
// first, since the writer owns it from the call on.
TarWriter::TarWriter(int descriptor) : _file(descriptor < 0 ? nullptr : gzdopen(descriptor, "wb"))
{
    if (_file == nullptr) {
        if (descriptor >= 0)
            close(descriptor);
        throw std::runtime_error("Failed to open gzip output file");
    }
}

TarWriter::~TarWriter()
{
    if (_file == nullptr)
        return;
    try {
        finish();
    } catch (const std::exception&) {
        // The destructor has nobody to tell; finish() reports to those who ask.
    }
}

bool TarWriter::addFile(const std::string& path)
{
    // No link: a planted one would pack whatever file it names.
    const UniqueDescriptor input(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (input.get() < 0)
        return false;
    struct stat status {};
    if (fstat(input.get(), &status) != 0)
        return false;
    // The open used O_NONBLOCK so that a FIFO cannot block it; such a file, like any other file
    // that is not regular, is rejected here.
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(std::max<off_t>(status.st_size, 0));
    if (size > kMaxOctal11) {
        errno = EFBIG;
        return false;
    }

    TarHeader header;
    fillHeader(header, localPath(path), size, kMemberMode, 0, 0, status.st_mtime);
    writeHeader(header);

    uint64_t copied = 0;
    std::vector<char> block(kCopyBlock);
    // A read error or an early end breaks the loop; the zeros written after it keep the member at
    // the size its header announced.
    while (copied < size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - copied));
        const ssize_t got = read(input.get(), block.data(), want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        _write(block.data(), static_cast<size_t>(got));
        copied += static_cast<uint64_t>(got);
    }
    _writeZeros(size - copied);
    writeZeroPadding(size);
    return true;
}

void TarWriter::finish()
{
    if (_file == nullptr)
        return;
    writeFooter();
    if (gzclose(_file) != Z_OK)
        _failed = true;
    // Cleared before throwing, so a later finish() or the destructor does nothing more.
    _file = nullptr;
    if (_failed)
        throw std::runtime_error("Failed to write gzip output file");
}

void TarWriter::fillHeader(TarHeader& header, const std::string& name, uint64_t size, uint32_t mode, uint32_t uid,
                           uint32_t gid, int64_t mtime)
{
    std::memset(&header, 0, sizeof(header));
    fillText(header.name, name);
    fillOctal(header.mode, sizeof(header.mode), mode & 0777);
    fillOctal(header.uid, sizeof(header.uid), uid);
    fillOctal(header.gid, sizeof(header.gid), gid);
    fillOctal(header.size, sizeof(header.size), size);
    // Times before the epoch become 0, and those past 11 octal digits become the largest value.
    fillOctal(header.mtime, sizeof(header.mtime), static_cast<uint64_t>(std::clamp<int64_t>(mtime, 0, kMaxOctal11)));
    header.typeflag = '0';
    // Six bytes copy "ustar" together with its NUL, filling the magic field.
    std::memcpy(header.magic, "ustar", 6);
    std::memcpy(header.version, "00", 2);
    fillText(header.uname, "user");
    fillText(header.gname, "group");

    // The checksum is summed with its own field as eight spaces; the largest sum, 512 × 255 =
    // 130560, is 377000 in octal and fits the seven digits.
    std::memset(header.chksum, ' ', sizeof(header.chksum));
    const auto* bytes = reinterpret_cast<const unsigned char*>(&header);
    uint64_t sum = 0;
    for (size_t i = 0; i < sizeof(header); ++i)
        sum += bytes[i];
    fillOctal(header.chksum, sizeof(header.chksum), sum);
}

void TarWriter::fillOctal(char* field, size_t width, uint64_t value)
{
    // For width 8 and mode 0644 this writes "0000644" and a NUL.
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

void TarWriter::writeHeader(const TarHeader& header) { _write(&header, sizeof(header)); }

// For a size of 1000, 1000 % 512 is 488, so 24 zeros bring the member to 1024; a multiple of 512
// gets none.
void TarWriter::writeZeroPadding(uint64_t size) { _writeZeros((kRecordSize - size % kRecordSize) % kRecordSize); }

void TarWriter::writeFooter() { _writeZeros(2 * kRecordSize); }

void TarWriter::_write(const void* data, size_t length)
{
    if (length > 0 && gzwrite(_file, data, static_cast<unsigned>(length)) != static_cast<int>(length))
        _failed = true;
}

void TarWriter::_writeZeros(uint64_t count)
{
    static const char zeros[kRecordSize] = {};
    while (count > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, sizeof(zeros)));
        _write(zeros, chunk);
        count -= chunk;
    }
}

} // namespace kiv_proxy
