#pragma once

#include <optional>
#include <string>

namespace kiv_proxy {

// The log directory to use: the configured one when it exists or can be
// created and is safe (LibMisc::FileSystem::unsafeDirectoryReason),
// otherwise the default one (created when possible); empty when the default
// is unsafe too. Problems are reported on stdout/stderr, and an unsafe
// directory in the log once it opens, because it is not open yet.
std::optional<std::string> chooseLogsDirectory(const std::string& configured, const std::string& fallback);

} // namespace kiv_proxy
