#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv_proxy {

// A file being received: created under a fresh temporary name beside where
// it goes, so that it replaces nothing until it is complete and moved there.
// Removed when it was not moved.
class IncomingFile {
public:
    // Creates `directory`/.`name`.XXXXXX.part with mode 0640; isOpen() tells whether it could.
    IncomingFile(const std::string& directory, const std::string& name);
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    bool isOpen() const { return _descriptor >= 0; }
    // The temporary file's name in its directory.
    const std::string& temporaryName() const { return _name; }
    // All `length` bytes; false (errno set) when they cannot be written.
    bool write(const uint8_t* data, size_t length);
    // Flushes the file to the disk and renames it to `path`, replacing what
    // is there; false (errno set) when it cannot, and the file is removed.
    bool moveTo(const std::string& path);

private:
    int _descriptor = -1;
    std::string _path; // empty once moved
    std::string _name;
};

} // namespace kiv_proxy
