#include "service/LogsDirectory.h"

#include <cstdio>
#include <sys/stat.h>

#include "LibMisc/FileSystem.h"
#include "logging/StartupLog.h"

namespace kiv_proxy {

namespace {
// The logs carry payment traffic: the service's group may read them, nobody else.
constexpr mode_t kDirectoryMode = 0750;

// False, said in the log, when others could plant links or files in it.
bool isSafe(const std::string& directory)
{
    const auto reason = LibMisc::FileSystem::unsafeDirectoryReason(directory);
    if (reason)
        logger::logAtStart(spdlog::level::err, "Logs directory '" + directory + "' refused: " + *reason);
    return !reason;
}

// True when the configured directory is there, or made, and safe; says why not.
bool configuredIsUsable(const std::string& configured)
{
    if (LibMisc::FileSystem::isDirExist(configured))
        return isSafe(configured);
    printf("Current logs directory not exist: %s\n", configured.c_str());
    if (mkdir(configured.c_str(), kDirectoryMode) == 0 && isSafe(configured))
        return true;
    perror("Cannot create log dir, sets default path");
    return false;
}

} // namespace

std::optional<std::string> chooseLogsDirectory(const std::string& configured, const std::string& fallback)
{
    // Empty: none configured, the one named on the command line serves.
    if (!configured.empty() && configuredIsUsable(configured))
        return configured;
    if (!LibMisc::FileSystem::isDirExist(fallback) && mkdir(fallback.c_str(), kDirectoryMode) != 0)
        perror("cannot create default dir directiry");
    if (LibMisc::FileSystem::isDirExist(fallback) && !isSafe(fallback))
        return std::nullopt;
    return fallback;
}

} // namespace kiv_proxy
