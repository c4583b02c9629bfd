#pragma once

#include <md5.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hashlib {

// MD5 message digest (RFC 1321), fed incrementally; the rounds are libmd's.
class MD5 {
public:
    static constexpr size_t kDigestBytes = MD5_DIGEST_LENGTH;

    MD5();
    void reset();
    void add(const void* data, size_t n);

    // Feeds what is left to read from an open descriptor, block by block.
    // The number of bytes fed; nothing when a read fails, since a digest of
    // part of a file must not pass for the file's.
    std::optional<uint64_t> addFrom(int descriptor);

    // The digest of everything fed so far; feeding may go on afterwards.
    std::string getHash() const;                 // 32 lower-case hex digits
    void getHash(unsigned char bytes[kDigestBytes]) const; // raw digest

    // The digest of one buffer, from a fresh state.
    std::string operator()(const void* data, size_t n);
    std::string operator()(const std::string& text);

    // The digest of a whole file, streamed; the empty text when it is empty
    // or unreadable (with a message on standard error).
    static std::string digestFile(const std::string& path);

private:
    MD5_CTX _context;
};

// The bytes of a file; nothing (and a message on standard error) when it
// cannot be opened or read.
std::vector<uint8_t> readBinaryFile(const std::string& path);

} // namespace hashlib
