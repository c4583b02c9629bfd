#pragma once

#include <string>

#include <spdlog/spdlog.h>

// Lines of the start-up, before and after the application log opens.
namespace logger {

// Logs `text` at `level`. Before Log::Init there is no log yet: the line is
// kept (the first kStartupLinesKept of them) and Log::Init writes them, in
// their order, as soon as the log is open.
void logAtStart(spdlog::level::level_enum level, const std::string& text);

// Writes the kept lines to `log` and forgets them.
void writeKeptLines(spdlog::logger& log);

// A failure that ends the service: logged as an error (or kept, as above) and
// written as one line to standard error, for whoever started it.
void logStartFailure(const std::string& text);

inline constexpr size_t kStartupLinesKept = 64;

} // namespace logger
