/*
 * Computes MD5 digests incrementally over buffers, descriptors and whole files. One context
 * accumulates everything fed through add. getHash finishes a copy of it, so feeding may go on,
 * while operator() resets first and digests one buffer alone.
 */
#include "filetransfer/MD5.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <unistd.h>

#include "LibMisc/SocketIo.h"

namespace hashlib {

namespace {
constexpr size_t kReadBlockBytes = 64 * 1024;

void complain(const char* what, const std::string& path) { std::cerr << "Error: " << what << path << std::endl; }
} // namespace

MD5::MD5() { reset(); }

void MD5::reset() { MD5Init(&_context); }

void MD5::add(const void* data, size_t n)
{
    // A zero-length feed is skipped, so a null pointer with n of 0 never reaches MD5Update.
    if (n > 0)
        MD5Update(&_context, static_cast<const uint8_t*>(data), n);
}

std::optional<uint64_t> MD5::addFrom(int descriptor)
{
    uint8_t block[kReadBlockBytes];
    uint64_t total = 0;
    for (;;) {
        const ssize_t got = read(descriptor, block, sizeof(block));
        // An interrupted read is retried rather than taken as a failure.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return total;
        add(block, static_cast<size_t>(got));
        total += static_cast<uint64_t>(got);
    }
}

void MD5::getHash(unsigned char bytes[kDigestBytes]) const
{
    // Finish a copy, so that the running state stays as it is.
    MD5_CTX finished = _context;
    MD5Final(bytes, &finished);
}

std::string MD5::getHash() const
{
    MD5_CTX finished = _context;
    char text[MD5_DIGEST_STRING_LENGTH];
    // MD5End writes the hexadecimal text into text and returns it, which becomes the returned
    // string.
    return MD5End(&finished, text);
}

std::string MD5::operator()(const void* data, size_t n)
{
    reset();
    add(data, n);
    return getHash();
}

std::string MD5::operator()(const std::string& text) { return (*this)(text.data(), text.size()); }

std::string MD5::digestFile(const std::string& path)
{
    const kiv_proxy::UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        complain("Could not open file ", path);
        return {};
    }
    MD5 digest;
    const std::optional<uint64_t> fed = digest.addFrom(file.get());
    if (!fed) {
        complain("Could not read from file ", path);
        return {};
    }
    // An empty file yields the empty text, the same as an unreadable one, so a caller cannot tell
    // the two apart by the result alone.
    return *fed == 0 ? std::string() : digest.getHash();
}

std::vector<uint8_t> readBinaryFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        complain("Could not open file ", path);
        return {};
    }
    std::vector<uint8_t> content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Reaching the end sets eof and fail, which are expected here; only bad marks a read error.
    if (file.bad()) {
        complain("Could not read from file ", path);
        return {};
    }
    return content;
}

} // namespace hashlib
