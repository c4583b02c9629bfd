#pragma once

// Processor time, resident memory, open descriptors and threads of a running
// process, read from /proc.

#include <optional>
#include <string>
#include <sys/types.h>

namespace kiv_bench {

struct ProcessUsage {
    // Time on a processor of its living threads, to the nanosecond; a thread
    // that ended between two readings takes its time with it.
    double runSeconds = 0;
    long rssKiB = 0;
    long descriptors = 0;
    long threads = 0;
};

std::optional<ProcessUsage> processUsage(pid_t pid);

} // namespace kiv_bench
