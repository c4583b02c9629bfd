#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "logging/HeldLines.h"

namespace logger {

// The daily log file: BASE_YYYY-MM-DD.EXT (local date), appended to, a new
// one from the rotation time on, the last `maxFiles` kept (the older ones
// found at the start count too).
//
// A file is opened without following a symbolic link and only when it is a
// regular file: whoever can write into the directory cannot make the service
// write into another file, or wait on a FIFO. Such a file is refused with one
// line on standard error and that day goes unlogged to a file (the other
// sinks still log); the next day's file is tried at the next rotation.
//
// Lines are kept until the logger flushes (after every line, or once per
// batch of lines: see LineBatch), then written with one write, without the
// sink's lock (see HeldLines).
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens today's file. Throws spdlog::spdlog_ex when it cannot be opened
    // for another reason (no such directory, no permission).
    DailyFileSink(std::string baseName, int rotationHour, int rotationMinute, uint16_t maxFiles);
    ~DailyFileSink() override;
    DailyFileSink(const DailyFileSink&) = delete;
    DailyFileSink& operator=(const DailyFileSink&) = delete;

    // The file being written; empty while none is open.
    std::string fileName();

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override;

private:
    std::string _nameFor(spdlog::log_clock::time_point time) const;
    spdlog::log_clock::time_point _nextRotation(spdlog::log_clock::time_point after) const;
    // 0, or the error that kept `name` from being opened.
    int _open(const std::string& name);
    // Writes `lines`; a failure throws. Only as the thread writing _lines, or with no other thread.
    void _write(const spdlog::memory_buf_t& lines);
    // Writes the lines kept so far; they are dropped on a failure, which throws.
    void _writeHeld();
    void _close();
    void _keep(const std::string& name);

    const std::string _baseName;
    const int _rotationHour;
    const int _rotationMinute;
    const std::size_t _maxFiles;
    spdlog::log_clock::time_point _rotation;
    int _descriptor = -1;
    std::string _fileName;
    // Formatted lines not written yet. The descriptor and the name change
    // only under the sink's lock while no thread writes (whileNotWriting).
    HeldLines _lines;
    std::deque<std::string> _kept; // oldest first; the current file last
};

} // namespace logger
