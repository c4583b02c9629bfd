#pragma once

// Every system call of a running process, all its threads, counted by
// `strace -f -c` between attaching and stopping. Tracing slows every call:
// the counts are right, times measured meanwhile are not.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace kiv_bench {

struct SyscallCounts {
    std::vector<std::pair<std::string, long>> byName; // most called first
    long total = 0;
};

// The counts of the table `strace -c -U name,calls -S calls` writes; nothing when
// `summary` holds no such table.
std::optional<SyscallCounts> parseSyscallSummary(const std::string& summary);

class SyscallCounter {
public:
    // Starts strace on `pid` and waits, at most 10 s, until every thread is
    // traced. Throws std::runtime_error when strace did not attach.
    explicit SyscallCounter(pid_t pid);
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    // Detaches strace: the calls made since the constructor returned,
    // nothing when strace did not end within 10 s or wrote no table.
    std::optional<SyscallCounts> stop();

private:
    TempDir _dir;
    kiv_test::ChildProcess _strace;
};

} // namespace kiv_bench
