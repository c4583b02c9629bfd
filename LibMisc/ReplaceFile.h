#pragma once

#include <string>
#include <sys/types.h>

namespace kiv_proxy {

// Whether replaceFile waits until the new content is on the disk.
enum class Sync {
    // No disk flush: after a power cut the file may hold the old content, or
    // none at all. For a file that is written again soon anyway.
    None,
    // The file before its rename and the directory after it: once the call
    // returned true, a power cut keeps the new content.
    ToDisk,
};

// Replaces the file at `path` with `content` in one step: it is written
// beside it to a new file of a name no one else has (`path`.XXXXXX) and
// renamed over it, so a reader finds the old file or the new one, never part
// of one. A link at `path` is replaced, never written through. The file gets
// `mode` whatever the umask. False (errno set) when it could not be written or synced; the old
// file then stays, unless only the directory's sync failed: the new one is
// in place then, but may not survive a power cut.
bool replaceFile(const std::string& path, const std::string& content, mode_t mode, Sync sync);

} // namespace kiv_proxy
