#pragma once

#include <string>
#include <sys/types.h>

namespace kiv_proxy {

// Replaces the file at `path` with `content` in one step: it is written
// beside it as `path`.new and renamed over it, so a reader finds the old
// file or the new one, never part of one. The file gets `mode` whatever the
// umask. Not synced: a crash may lose the newest content, not the file.
// False (errno set) when it could not be written; the old file then stays.
bool replaceFile(const std::string& path, const std::string& content, mode_t mode);

} // namespace kiv_proxy
