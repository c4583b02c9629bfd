/*
 * Checks the hashlib::MD5 hasher in its four uses. The call operator on text or bytes gives a
 * lowercase hex digest. add feeds data piece by piece. getHash reads the digest, as text or as raw
 * bytes, without ending the running state. digestFile hashes a file from its path. Known text and
 * digest pairs, piecewise feeding across 64-byte block borders, and file reads of chosen sizes are
 * compared against one-shot digests, while files that cannot be read must give the empty text and
 * a line on stderr.
 */
#include "filetransfer/MD5.h"

#include <fstream>
#include <gtest/gtest.h>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

// A text and its expected hex digest.
struct Vector {
    const char* text;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5, AgreesWithTheRfc1321Suite)
{
    // One hasher serves every vector, so each call must start afresh rather than continue the
    // previous text.
    hashlib::MD5 md5;
    for (const auto& v : kRfc1321)
        EXPECT_EQ(md5(std::string(v.text)), v.digest) << '"' << v.text << '"';
}

TEST(MD5, FeedingInPiecesAcrossBlockBordersGivesTheSameDigest)
{
    // 80 + 62 = 142 bytes: two full 64-byte blocks and 14 bytes left over for the third.
    const std::string text = std::string(kRfc1321[6].text) + kRfc1321[5].text; // 142 bytes, three blocks
    const std::string whole = hashlib::MD5()(text);
    // Piece sizes around the 64-byte block: 63 and 65 straddle its border, 64 matches it, and 1
    // and 3 reach it a little at a time.
    for (size_t piece : {1, 3, 63, 64, 65}) {
        hashlib::MD5 md5;
        for (size_t i = 0; i < text.size(); i += piece)
            md5.add(text.data() + i, std::min(piece, text.size() - i));
        EXPECT_EQ(md5.getHash(), whole) << "pieces of " << piece;
    }
}

TEST(MD5, ReadingTheDigestLeavesTheRunningStateAlone)
{
    hashlib::MD5 md5;
    md5.add("message ", 8);
    // Reading must not finalize: adding more afterwards still gives the digest of the whole text.
    EXPECT_EQ(md5.getHash(), hashlib::MD5()(std::string("message ")));
    md5.add("digest", 6);
    EXPECT_EQ(md5.getHash(), "f96b697d7cb7938d525a2f31aaf161d0");

    unsigned char raw[hashlib::MD5::kDigestBytes];
    md5.getHash(raw);
    // The raw form holds the same 16 bytes as the hex text: the first is f9, the last d0.
    EXPECT_EQ(raw[0], 0xf9);
    EXPECT_EQ(raw[15], 0xd0);
}

TEST(MD5, DigestFileGivesTheEmptyTextForAnEmptyOrMissingFile)
{
    TempDir dir;
    std::ofstream(dir / "empty");
    std::ofstream(dir / "abc") << "abc";
    // An empty file gives the empty text, not the digest of empty input.
    EXPECT_EQ(hashlib::MD5::digestFile(dir / "empty"), "");
    EXPECT_EQ(hashlib::MD5::digestFile(dir / "missing"), "");
    EXPECT_EQ(hashlib::MD5::digestFile(dir / "abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5, DigestFileReadsTheWholeFileBlockByBlock)
{
    // Files are read in 64 KiB blocks: one of exactly a block, and one that
    // ends part-way into its fourth.
    TempDir dir;
    // 65536 bytes fill one block exactly; 3 * 65536 + 1000 = 197608 bytes end 1000 bytes into the
    // fourth.
    for (size_t size : {size_t{64 * 1024}, size_t{3 * 64 * 1024 + 1000}}) {
        std::vector<char> content(size);
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>(i * 131 / 7);
        std::ofstream(dir / "data", std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
        EXPECT_EQ(hashlib::MD5::digestFile(dir / "data"), hashlib::MD5()(content.data(), size)) << size << " bytes";
    }
}

TEST(MD5, DigestFileOfWhatCannotBeReadIsTheEmptyTextAndSaysWhy)
{
    TempDir dir;
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir / "missing", "Error: Could not open file " + dir / "missing" + "\n"},
        // A directory opens, and its first read fails.
        {dir.path(), "Error: Could not read from file " + dir.path() + "\n"},
    };
    for (const auto& c : cases) {
        // The message goes to stderr, captured per case so each check sees only its own line.
        testing::internal::CaptureStderr();
        EXPECT_EQ(hashlib::MD5::digestFile(c.path), "") << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

} // namespace
