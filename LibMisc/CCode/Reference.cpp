#include "LibMisc/CCode/Reference.h"

#include <time.h>

#include <mutex>
#include <random>

uint64_t make_refference(void)
{
    static std::mutex counterLock;
    // A random start: a process started again within the same second must
    // not hand out the references of the one before (the terminal may still
    // answer those).
    static uint32_t counter = std::random_device{}();
    std::lock_guard<std::mutex> guard(counterLock);
    const uint64_t seconds = static_cast<uint64_t>(::time(nullptr));
    const uint64_t high = static_cast<uint32_t>(++counter ^ static_cast<uint32_t>(seconds >> 32));
    return (high << 32) | (seconds & 0xFFFFFFFFu);
}
