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
} // namespace

std::optional<std::string> chooseLogsDirectory(const std::string& configured, const std::string& fallback)
{
    if (LibMisc::FileSystem::isDirExist(configured)) {
        if (isSafe(configured))
            return configured;
    } else {
        printf("Current logs directory not exist: %s\n", configured.c_str());
        if (mkdir(configured.c_str(), kDirectoryMode) == 0 && isSafe(configured))
            return configured;
        perror("Cannot create log dir, sets default path");
    }
    if (!LibMisc::FileSystem::isDirExist(fallback) && mkdir(fallback.c_str(), kDirectoryMode) != 0)
        perror("cannot create default dir directiry");
    if (LibMisc::FileSystem::isDirExist(fallback) && !isSafe(fallback))
        return std::nullopt;
    return fallback;
}

} // namespace kiv_proxy
