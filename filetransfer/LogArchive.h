#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kiv_proxy {

// Full paths of the `count` newest *.log files of `directory`, newest first.
// Symbolic links are left out (logged).
std::vector<std::string> getNamesByLastDays(const std::string& directory, size_t count);

// Packs the `count` newest log files of `directory` into a new .tar.gz that
// then replaces `archivePath` (renamed over it: a link or a file there is
// replaced, never written through). Returns the archive's descriptor, open
// for reading at its start; the caller closes it. Raises std::runtime_error
// when the archive cannot be created or written.
int createLogArchive(const std::string& archivePath, const std::string& directory, size_t count);

} // namespace kiv_proxy
