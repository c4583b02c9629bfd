/*
 * Attaches strace -f -c to a running process, writes its summary to a temporary file and parses
 * that table once stop interrupts strace. The constructor polls until no thread of the target is
 * left untraced, and fails if strace exits first. stop then reads the file strace leaves behind.
 */
#include "bench/SyscallCounter.h"

#include <csignal>
#include <sstream>
#include <stdexcept>

#include "bench/ProcessUsage.h"

namespace kiv_bench {

namespace {

using namespace std::chrono_literals;

constexpr const char* kStrace = "/usr/bin/strace";
constexpr auto kStraceLimit = 10s;

bool ruler(const std::string& line) { return line.rfind("----", 0) == 0; }

} // namespace

std::optional<SyscallCounts> parseSyscallSummary(const std::string& summary)
{
    // A heading, a ruler, a line per call, a ruler, the total.
    std::istringstream lines(summary);
    std::string line;
    // Skips the heading up to the first ruler; a summary without any ruler yields nothing.
    while (std::getline(lines, line) && !ruler(line)) {
    }
    SyscallCounts counts;
    while (std::getline(lines, line) && !ruler(line)) {
        std::istringstream fields(line);
        std::string name;
        long calls = 0;
        // Each row must start with a name and a call count, and any other row rejects the whole
        // summary.
        if (!(fields >> name >> calls))
            return std::nullopt;
        counts.byName.emplace_back(name, calls);
    }
    // A missing total line becomes an empty stream, so the check below fails instead of reading
    // the last row.
    std::istringstream total(std::getline(lines, line) ? line : std::string());
    std::string word;
    if (!(total >> word >> counts.total) || word != "total")
        return std::nullopt;
    return counts;
}

SyscallCounter::SyscallCounter(pid_t pid)
    : _strace({kStrace, "-f", "-c", "-U", "name,calls", "-S", "calls", "-o", _dir / "summary", "-p",
               std::to_string(pid)},
              _dir.path())
{
    // The second waitExit catches a strace that ended just as every thread looked traced.
    if (!kiv_test::waitFor([&] { return untracedThreads(pid) == 0 || _strace.waitExit(0ms); }, kStraceLimit) ||
        _strace.waitExit(0ms))
        throw std::runtime_error("strace did not attach: " + _strace.err());
}

std::optional<SyscallCounts> SyscallCounter::stop()
{
    ::kill(_strace.pid(), SIGINT);
    if (!_strace.waitExit(kStraceLimit))
        return std::nullopt;
    return parseSyscallSummary(kiv_test::readFile(_dir / "summary"));
}

} // namespace kiv_bench
