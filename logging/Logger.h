#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace logger {

// The one application logger of the service: console plus a daily file.
class Log {
public:
    // Public on purpose: call sites log through it directly.
    static std::shared_ptr<spdlog::logger> s_CoreLogger;

    static void setLogDirectoryPath(const std::string& path);
    static const std::string& getLogDirectoryPath() { return _logDirPath; }
    // Throws spdlog::spdlog_ex when the daily file cannot be opened. One that
    // is a symbolic link or no regular file is refused instead (a line on
    // standard error) and the log goes on without it: see DailyFileSink.
    static void Init(bool hexDump, int level);
    static bool isHexDumpEnable() { return _isHexDumpEnable; }

private:
    static std::string _logDirPath;
    static bool _isHexDumpEnable;
};

// The application logger, for files that log often.
inline const std::shared_ptr<spdlog::logger>& log() { return Log::s_CoreLogger; }

} // namespace logger

namespace kiv_proxy {

std::string ConvertToHex(const uint8_t* data, int length);
std::string HexDump16ToString(const uint8_t* data, size_t length);
// Text a peer chose, safe to log: control characters (C0, DEL, C1),
// bidirectional marks, line separators and bytes that are not well-formed
// UTF-8 become \xNN per byte, so that it cannot break, forge or reorder log
// lines; other UTF-8 text is kept.
std::string printableForLog(std::string_view text);

namespace utils {
std::vector<std::string> split_string(const std::string& text, char delimiter);
} // namespace utils

} // namespace kiv_proxy
