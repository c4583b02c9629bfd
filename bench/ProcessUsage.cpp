#include "bench/ProcessUsage.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kiv_bench {

namespace {

// A number field of /proc/PID/status, such as "VmRSS:"; -1 when missing.
long statusField(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0)
            return std::strtol(line.c_str() + name.size(), nullptr, 10);
    }
    return -1;
}

// The first field of each thread's schedstat: nanoseconds on a processor.
std::optional<double> threadsRunSeconds(pid_t pid)
{
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    unsigned long long nanoseconds = 0;
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
        std::ifstream in(it->path() / "schedstat");
        unsigned long long onProcessor = 0;
        if (in >> onProcessor)
            nanoseconds += onProcessor;
    }
    if (error)
        return std::nullopt;
    return static_cast<double>(nanoseconds) / 1e9;
}

long openDescriptors(pid_t pid)
{
    const std::filesystem::path directory = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        ++count;
    return error ? -1 : count;
}

} // namespace

std::optional<ProcessUsage> processUsage(pid_t pid)
{
    const long rss = statusField(pid, "VmRSS:");
    const long threads = statusField(pid, "Threads:");
    const long descriptors = openDescriptors(pid);
    const auto runSeconds = threadsRunSeconds(pid);
    if (rss < 0 || threads < 0 || descriptors < 0 || !runSeconds)
        return std::nullopt;
    return ProcessUsage{*runSeconds, rss, descriptors, threads};
}

} // namespace kiv_bench
