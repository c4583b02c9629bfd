#include "bench/ProcessUsage.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kiv_bench {

namespace {

// A number field of a /proc file of "Name: value" lines, such as "VmRSS:"
// of status; -1 when missing.
long numberField(const std::filesystem::path& file, const std::string& name)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0)
            return std::strtol(line.c_str() + name.size(), nullptr, 10);
    }
    return -1;
}

struct ThreadTotals {
    unsigned long long runNanoseconds = 0;
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
};

// Summed over the living threads: the first field of each one's schedstat
// (nanoseconds on a processor) and its context switches.
std::optional<ThreadTotals> threadTotals(const std::filesystem::path& process)
{
    std::error_code error;
    ThreadTotals totals;
    for (std::filesystem::directory_iterator it(process / "task", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream in(it->path() / "schedstat");
        unsigned long long onProcessor = 0;
        if (in >> onProcessor)
            totals.runNanoseconds += onProcessor;
        // A thread that ended since the listing reads -1: it counts for nothing.
        totals.voluntarySwitches += std::max(0L, numberField(it->path() / "status", "voluntary_ctxt_switches:"));
        totals.involuntarySwitches += std::max(0L, numberField(it->path() / "status", "nonvoluntary_ctxt_switches:"));
    }
    if (error)
        return std::nullopt;
    return totals;
}

long openDescriptors(const std::filesystem::path& process)
{
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it(process / "fd", error), end; !error && it != end; it.increment(error))
        ++count;
    return error ? -1 : count;
}

} // namespace

std::optional<ProcessUsage> processUsage(pid_t pid)
{
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    ProcessUsage usage;
    usage.rssKiB = numberField(process / "status", "VmRSS:");
    usage.threads = numberField(process / "status", "Threads:");
    usage.descriptors = openDescriptors(process);
    // Unlike the threads' status, io counts the threads that ended too.
    usage.readCalls = numberField(process / "io", "syscr:");
    usage.writeCalls = numberField(process / "io", "syscw:");
    const auto threads = threadTotals(process);
    if (usage.rssKiB < 0 || usage.threads < 0 || usage.descriptors < 0 || usage.readCalls < 0 ||
        usage.writeCalls < 0 || !threads)
        return std::nullopt;
    usage.runSeconds = static_cast<double>(threads->runNanoseconds) / 1e9;
    usage.voluntarySwitches = threads->voluntarySwitches;
    usage.involuntarySwitches = threads->involuntarySwitches;
    return usage;
}

long untracedThreads(pid_t pid)
{
    std::error_code error;
    long untraced = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error))
        untraced += numberField(it->path() / "status", "TracerPid:") == 0;
    return untraced;
}

} // namespace kiv_bench
