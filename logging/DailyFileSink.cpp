#include "logging/DailyFileSink.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/os.h>
#include <spdlog/sinks/daily_file_sink.h>

namespace logger {

namespace {

// What _open reports for a name that is there but is no regular file.
constexpr int kNotRegular = -1;

// Refused files are stated on standard error: under systemd, the journal.
void sayRefused(const std::string& name, int error)
{
    const char* const why = error == ELOOP ? "it is a symbolic link" : "it is not a regular file";
    std::fprintf(stderr, "Refused the log file %s: %s; nothing is written to it, the next day's file is tried\n",
        name.c_str(), why);
    std::fflush(stderr);
}

} // namespace

DailyFileSink::DailyFileSink(std::string baseName, int rotationHour, int rotationMinute, uint16_t maxFiles)
    : _baseName(std::move(baseName))
    , _rotationHour(rotationHour)
    , _rotationMinute(rotationMinute)
    , _maxFiles(maxFiles)
{
    const auto now = spdlog::log_clock::now();
    const std::string name = _nameFor(now);
    if (const int error = _open(name)) {
        if (error != ELOOP && error != kNotRegular)
            spdlog::throw_spdlog_ex("Failed opening file " + name + " for writing", error);
        sayRefused(name, error);
    }
    _rotation = _nextRotation(now);
    // The files of the days before count towards the limit.
    auto day = now;
    for (struct stat info {}; _kept.size() < _maxFiles; day -= std::chrono::hours(24)) {
        const std::string earlier = _nameFor(day);
        if (lstat(earlier.c_str(), &info) != 0)
            break;
        _kept.push_front(earlier);
    }
}

DailyFileSink::~DailyFileSink()
{
    try {
        _writeHeld();
    } catch (const spdlog::spdlog_ex& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    _close();
}

std::string DailyFileSink::fileName()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return _fileName;
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& message)
{
    if (message.time >= _rotation) {
        _lines.whileNotWriting(mutex_, [&] {
            // Another thread may have begun the day while this one waited.
            if (message.time < _rotation)
                return;
            _writeHeld();
            _close();
            const std::string name = _nameFor(message.time);
            if (const int error = _open(name)) {
                // A line of every failure: without a file the day is logged nowhere else.
                if (error == ELOOP || error == kNotRegular)
                    sayRefused(name, error);
                else
                    std::fprintf(stderr, "Cannot open the log file %s: %s\n", name.c_str(), std::strerror(error));
            }
            _rotation = _nextRotation(message.time);
            _keep(name);
        });
    }
    if (_descriptor >= 0)
        formatter_->format(message, _lines.held());
}

void DailyFileSink::flush_()
{
    _lines.flush(mutex_, [this](const spdlog::memory_buf_t& lines) { _write(lines); });
}

void DailyFileSink::_write(const spdlog::memory_buf_t& lines)
{
    const size_t size = lines.size();
    size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(_descriptor, lines.data() + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const int error = errno;
            spdlog::throw_spdlog_ex("Failed writing to file " + _fileName, error);
        }
        done += static_cast<size_t>(written);
    }
}

void DailyFileSink::_writeHeld()
{
    _lines.writeHeld([this](const spdlog::memory_buf_t& lines) { _write(lines); });
}

std::string DailyFileSink::_nameFor(spdlog::log_clock::time_point time) const
{
    return spdlog::sinks::daily_filename_calculator::calc_filename(
        _baseName, spdlog::details::os::localtime(spdlog::log_clock::to_time_t(time)));
}

spdlog::log_clock::time_point DailyFileSink::_nextRotation(spdlog::log_clock::time_point after) const
{
    std::tm date = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(after));
    date.tm_hour = _rotationHour;
    date.tm_min = _rotationMinute;
    date.tm_sec = 0;
    const auto rotation = spdlog::log_clock::from_time_t(std::mktime(&date));
    return rotation > after ? rotation : rotation + std::chrono::hours(24);
}

int DailyFileSink::_open(const std::string& name)
{
    // A logs directory that is missing is made, parents included.
    spdlog::details::os::create_dir(spdlog::details::os::dir_name(name));
    // O_NONBLOCK: a FIFO there fails the open (or is refused below) instead
    // of holding it until a reader comes.
    const int descriptor
        = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return errno == ENXIO || errno == EISDIR ? kNotRegular : errno;
    struct stat info {};
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || fcntl(descriptor, F_SETFL, O_APPEND) != 0) {
        ::close(descriptor);
        return kNotRegular;
    }
    _descriptor = descriptor;
    _fileName = name;
    return 0;
}

void DailyFileSink::_close()
{
    if (_descriptor >= 0)
        ::close(_descriptor);
    _descriptor = -1;
    _fileName.clear();
}

// The new day's name counts whether it opened or not: a refused link is
// removed in its turn like a file.
void DailyFileSink::_keep(const std::string& name)
{
    // The same name again (the clock went back): counting it twice would
    // remove a file too early.
    if (_maxFiles == 0 || (!_kept.empty() && _kept.back() == name))
        return;
    _kept.push_back(name);
    while (_kept.size() > _maxFiles) {
        if (::unlink(_kept.front().c_str()) != 0 && errno != ENOENT)
            std::fprintf(stderr, "Cannot remove the old log file %s: %s\n", _kept.front().c_str(), std::strerror(errno));
        _kept.pop_front();
    }
}

} // namespace logger
