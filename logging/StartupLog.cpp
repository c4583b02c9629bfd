/*
 * Keeps start-up lines in a shared vector under keptMutex until the core logger exists; Log::Init
 * then calls writeKeptLines to log them in order. Once the logger is set, lines go straight to it,
 * and any lines beyond kStartupLinesKept logged earlier are dropped.
 */
#include "logging/StartupLog.h"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "logging/Logger.h"

namespace logger {

namespace {

struct KeptLine {
    spdlog::level::level_enum level;
    std::string text;
};

std::mutex keptMutex;
std::vector<KeptLine> kept;

} // namespace

void logAtStart(spdlog::level::level_enum level, const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        if (!Log::s_CoreLogger) {
            if (kept.size() < kStartupLinesKept)
                kept.push_back({level, text});
            return;
        }
    }
    Log::s_CoreLogger->log(level, text);
}

void writeKeptLines(spdlog::logger& log)
{
    std::vector<KeptLine> lines;
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        // Taken under the lock and logged after it is released, so the lock is never held across a
        // sink's write.
        lines.swap(kept);
    }
    for (const KeptLine& line : lines)
        log.log(line.level, line.text);
}

void logStartFailure(const std::string& text)
{
    logAtStart(spdlog::level::err, text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

} // namespace logger
