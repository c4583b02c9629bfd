#pragma once

// Processor time, resident memory, open descriptors, threads, read and write
// calls and context switches of a running process, read from /proc.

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
    // Calls of the read and write families (not send, recv and the like),
    // of every thread since the start, ended ones included.
    long readCalls = 0;
    long writeCalls = 0;
    // Summed over the living threads: as with runSeconds, a thread that
    // ended takes its switches with it.
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
};

std::optional<ProcessUsage> processUsage(pid_t pid);

// How many of its living threads no tracer is attached to.
long untracedThreads(pid_t pid);

} // namespace kiv_bench
