#include "logging/Logger.h"

#include "logging/DailyFileSink.h"
#include "logging/HeldLines.h"
#include "logging/LineBatch.h"
#include "logging/StartupLog.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace logger {

std::shared_ptr<spdlog::logger> Log::s_CoreLogger;
std::string Log::_logDirPath;
bool Log::_isHexDumpEnable = false;

namespace {
constexpr int kRotationHour = 0;
constexpr int kRotationMinute = 1;
constexpr uint16_t kMaxLogFiles = 30;

// Everything up to and including the last "/" of the directory, then the base name.
std::string baseFileName(const std::string& dir)
{
    std::string base;
    if (!dir.empty()) {
        auto pieces = kiv_proxy::utils::split_string(dir, '/');
        pieces.pop_back();
        for (const auto& piece : pieces)
            base += piece + "/";
    }
    return base + "kivproxy.log";
}

// Standard output when it is no terminal (the journal, a pipe, a file): the
// lines wait here until the logger flushes, so a batch of lines costs one
// write, made without the sink's lock (see HeldLines). (stdout's own buffer
// goes by lines: start-up messages survive a kill.) A terminal gets the
// coloured sink, which writes each line.
class PlainStdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override { formatter_->format(message, _lines.held()); }
    void flush_() override
    {
        _lines.flush(mutex_, [](const spdlog::memory_buf_t& lines) {
            std::fflush(stdout); // what was printed before goes first
            size_t done = 0;
            while (done < lines.size()) {
                const ssize_t written = ::write(STDOUT_FILENO, lines.data() + done, lines.size() - done);
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0)
                    break; // nobody reads standard output: the file still has the lines
                done += static_cast<size_t>(written);
            }
        });
    }

private:
    HeldLines _lines;
};

spdlog::sink_ptr makeConsoleSink()
{
    if (spdlog::details::os::in_terminal(stdout))
        return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    return std::make_shared<PlainStdoutSink>();
}
} // namespace

void Log::setLogDirectoryPath(const std::string& path) { _logDirPath = path; }

void Log::Init(bool hexDump, int level)
{
    _isHexDumpEnable = hexDump;

    auto console = makeConsoleSink();
    auto daily = std::make_shared<DailyFileSink>(baseFileName(_logDirPath), kRotationHour, kRotationMinute, kMaxLogFiles);
    console->set_pattern("%^[%T.%e] %n: %v%$");
    daily->set_pattern("[%T.%e] [%l] %n: %v");

    auto core = makeBatchingLogger("KivProxy", {console, daily});
    if (s_CoreLogger)
        spdlog::drop(s_CoreLogger->name());
    s_CoreLogger = core;
    spdlog::register_logger(core);
    const auto lvl = static_cast<spdlog::level::level_enum>(level);
    core->set_level(lvl);
    core->flush_on(lvl);
    writeKeptLines(*core);
}

} // namespace logger

namespace kiv_proxy {

std::string ConvertToHex(const uint8_t* data, int length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    if (length <= 0)
        return hex;
    hex.reserve(static_cast<size_t>(length) * 2);
    for (int i = 0; i < length; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 0x0F];
    }
    return hex;
}

std::string HexDump16ToString(const uint8_t* data, size_t length)
{
    const std::string hex = ConvertToHex(data, static_cast<int>(length));
    std::string dump;
    for (size_t i = 0; i < hex.size(); ++i) {
        if (i % 2 == 0) {
            if (i % 32 == 0)
                dump += fmt::format("\n{:06d}: ", i / 2);
            else
                dump += ' ';
        }
        dump += hex[i];
    }
    return dump;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and
// its code point; 0 when it is not one (a stray or missing continuation
// byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t utf8Sequence(std::string_view text, char32_t& codePoint)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length;
    char32_t least;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, least = 0x80, codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, least = 0x800, codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, least = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    return codePoint < least || surrogate || codePoint > 0x10FFFF ? 0 : length;
}

// Characters that would break a line or reorder what a reader sees:
// controls (C0, DEL, C1), bidirectional marks and embeddings, and the
// line and paragraph separators.
bool hidden(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::string printableForLog(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        char32_t codePoint = 0;
        const size_t length = utf8Sequence(text, codePoint);
        // A byte that starts no sequence is shown alone; the next may start one.
        const size_t taken = length == 0 ? 1 : length;
        if (length == 0 || hidden(codePoint)) {
            for (size_t i = 0; i < taken; ++i)
                shown += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
        } else {
            shown.append(text.substr(0, taken));
        }
        text.remove_prefix(taken);
    }
    return shown;
}

namespace utils {
std::vector<std::string> split_string(const std::string& text, char delimiter)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t pos; (pos = text.find(delimiter, start)) != std::string::npos; start = pos + 1)
        pieces.push_back(text.substr(start, pos - start));
    pieces.push_back(text.substr(start));
    return pieces;
}
} // namespace utils

} // namespace kiv_proxy
