/*
 * Implements the client side of the capture subcommand. It parses FILE and the two limits, routes
 * SIGINT and SIGTERM into a signalfd, connects to the control socket, sends one capture command
 * line, and hands both descriptors to Capture. Capture polls the socket and the signal descriptor
 * under a single deadline that moves through three stages: the wait for a first answer, then the
 * time limit plus grace once the file opens, then a short wait after Ctrl-C. Received bytes
 * collect in a pending buffer, and only whole pcapng blocks reach the output. The output is opened
 * only when the first block is a Section Header, so a refusal line leaves no file.
 */
#include "control/CaptureClient.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LibMisc/Pcapng.h"
#include "LibMisc/SocketIo.h"
#include "LibMisc/WriteWhole.h"
#include "control/ControlCommand.h"
#include "control/ControlSocket.h"

namespace kiv_proxy {

namespace {

using Clock = std::chrono::steady_clock;

// After Ctrl-C, for the closing block and the close.
constexpr std::chrono::seconds kEndWait{2};
// Beyond a time limit, for the service to end the capture itself.
constexpr std::chrono::seconds kLimitGrace{5};
// A block holds one unit of at most 64 KiB; anything near this is no capture.
constexpr uint32_t kBlockLimit = 1024 * 1024;

// Room for the headers, a few records and the closing block.
constexpr uint64_t kLeastMaxBytes = 1024;

constexpr char kUsage[] = "Usage: kiv_proxy capture FILE [--seconds N] [--max-bytes N]\n";

// Parsed arguments; a seconds or maxBytes of 0 means no limit, both in _limitDeadline and in the
// command line sent to the service.
struct Request {
    std::string file;
    uint64_t seconds = 0;
    uint64_t maxBytes = 0;
    bool help = false;
};

// Accepts only a decimal number spanning the whole text: '12' passes, while '', '12s', '-1' and
// anything above the uint64_t range fail.
bool parseNumber(const std::string& text, uint64_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Options may come before or after FILE and may repeat, the last value winning. '-' counts as
// FILE, and any other word starting with '-', or a second FILE, fails. --help needs no FILE. A
// --max-bytes of 512 is refused as below kLeastMaxBytes, while 0 keeps no limit.
std::optional<Request> parseArguments(const std::vector<std::string>& arguments)
{
    Request request;
    bool haveFile = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help") {
            request.help = true;
        } else if (argument == "--seconds" || argument == "--max-bytes") {
            // The ++i consumes the value, so '--seconds --help' reads '--help' as the number and
            // fails.
            if (i + 1 == arguments.size()
                || !parseNumber(arguments[++i], argument == "--seconds" ? request.seconds : request.maxBytes))
                return std::nullopt;
        } else if (!haveFile && (argument == "-" || argument.rfind('-', 0) != 0)) {
            request.file = argument;
            haveFile = true;
        } else {
            return std::nullopt;
        }
    }
    if ((!haveFile && !request.help) || (request.maxBytes != 0 && request.maxBytes < kLeastMaxBytes))
        return std::nullopt;
    return request;
}

// Created 0600 without following a link; an existing file is truncated and
// given that mode (it is to hold payment data). -1 with errno set.
int openOutput(const std::string& file)
{
    // Standard output is returned as is; the destructor never closes it, because it is not above
    // STDOUT_FILENO.
    if (file == "-")
        return STDOUT_FILENO;
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The 0600 mode
    // applies only when the file is created here.
    const int output = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (output < 0)
        return -1;
    struct stat status {};
    // An existing regular file keeps its old mode through open, so one with any group or other
    // bits, e.g. 0644, is narrowed to 0600. Non-regular targets such as a FIFO keep theirs.
    if (::fstat(output, &status) != 0 || (S_ISREG(status.st_mode) && (status.st_mode & 077) != 0
                                          && ::fchmod(output, 0600) != 0)) {
        // errno is saved across close so that the caller's strerror reports the stat or chmod
        // failure.
        const int error = errno;
        ::close(output);
        errno = error;
        return -1;
    }
    return output;
}

// Prints the message with detail in its single %s and returns the status, kCaptureFailed unless
// one is given.
int fail(const char* format, const std::string& detail, int status = kCaptureFailed)
{
    fprintf(stderr, format, detail.c_str());
    return status;
}

// Reads the service's stream and writes it block by block.
class Capture {
public:
    // The first deadline bounds the wait for the service's first bytes. _request is held by
    // reference, so the Request must outlive this object, as runCaptureCommand's optional does.
    Capture(int socket, int signals, const Request& request) : _socket(socket), _signals(signals), _request(request)
    {
        _deadline = Clock::now() + kControlAnswerWait;
    }
    ~Capture()
    {
        if (_output > STDOUT_FILENO)
            ::close(_output);
    }

    int run()
    {
        // One recv takes up to 64 KiB; a block that is only partly received waits in _pending for
        // the rest.
        char chunk[65536];
        for (;;) {
            pollfd watched[] = {{_socket, POLLIN, 0}, {_signals, POLLIN, 0}};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(_deadline - Clock::now()).count();
            // A deadline of max means no limit, so poll waits forever (-1). A deadline already
            // passed gives 0, so poll only reports what is ready now.
            const int timeout = _deadline == Clock::time_point::max() ? -1 : static_cast<int>(std::max<long long>(left, 0));
            const int ready = ::poll(watched, 2, timeout);
            if (ready < 0 && errno != EINTR)
                return fail("kiv_proxy capture: %s\n", std::strerror(errno));
            // Whether the output is open tells which deadline expired: before it, the answer wait;
            // after it, the time limit plus grace or the wait after Ctrl-C.
            if (ready == 0)
                return fail("kiv_proxy capture: %s\n", _output < 0 ? "no answer from the service within 3 s"
                                                                   : "the service did not end the capture in time");
            // Signals are handled before the socket's data, so Ctrl-C still takes effect while
            // blocks keep arriving.
            if (watched[1].revents != 0)
                _endInput();
            if (watched[0].revents == 0)
                continue;
            const ssize_t received = ::recv(_socket, chunk, sizeof chunk, 0);
            if (received < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (received < 0)
                return fail("kiv_proxy capture: the connection failed: %s\n", std::strerror(errno));
            // An orderly close from the service leaves the exit status to _ended.
            if (received == 0)
                return _ended();
            _pending.append(chunk, static_cast<size_t>(received));
            if (const std::optional<int> status = _writeBlocks())
                return *status;
        }
    }

private:
    // Reading one signal keeps the descriptor from staying ready, and a second Ctrl-C only drains.
    // Shutting down the writing side is what the service reads as the client's end: it then sends
    // what it queued and the statistics block, and these must arrive within kEndWait.
    void _endInput()
    {
        signalfd_siginfo ignored;
        (void)!::read(_signals, &ignored, sizeof ignored);
        if (_inputEnded)
            return;
        _inputEnded = true;
        ::shutdown(_socket, SHUT_WR);
        _deadline = Clock::now() + kEndWait;
    }

    // Writes every whole block received; a status when the capture is over.
    std::optional<int> _writeBlocks()
    {
        size_t offset = 0;
        // A pcapng block starts with its type and total length, eight bytes in all; with fewer
        // pending, the loop waits for more.
        while (_pending.size() - offset >= 2 * sizeof(uint32_t)) {
            const char* block = _pending.data() + offset;
            uint32_t type;
            std::memcpy(&type, block, sizeof type);
            // The first block decides: a Section Header opens the file, and any other bytes are a
            // text refusal.
            if (_output < 0) {
                if (type != pcapng::kSectionHeaderType)
                    return _refused();
                _output = openOutput(_request.file);
                if (_output < 0)
                    return fail("kiv_proxy capture: cannot write %s\n", _request.file + ": " + std::strerror(errno));
                // Once the capture starts, the deadline becomes the time limit plus grace, unless
                // Ctrl-C has already set the shorter end wait.
                _deadline = _inputEnded ? _deadline : _limitDeadline();
            }
            const uint32_t length = pcapng::blockLength(block);
            // Lengths must be multiples of 4 and at least 12; e.g. 28 passes, while 30, or 2 MiB
            // (above kBlockLimit), ends the capture.
            if (length < 12 || length % 4 != 0 || length > kBlockLimit)
                return fail("kiv_proxy capture: %s\n", "the service sent no capture");
            // A block not yet whole stops the scan, and its start stays pending.
            if (_pending.size() - offset < length)
                break;
            // Tracks the last whole block, which _ended requires to be the statistics block.
            _lastType = type;
            offset += length;
        }
        // Whole blocks only, written at once: the file never ends in part of
        // one, and a live reader gets each as it came.
        if (!writeWhole(_output, _pending.data(), offset))
            return fail("kiv_proxy capture: cannot write %s\n", _request.file + ": " + std::strerror(errno));
        _pending.erase(0, offset);
        return std::nullopt;
    }

    // A text line instead of a capture: "busy: ...", "unknown command".
    std::optional<int> _refused()
    {
        // Waits for a full line or kCommandLineLimit bytes. With no newline, std::min of npos and
        // the limit cuts the printed text at the limit.
        const size_t newline = _pending.find('\n');
        if (newline == std::string::npos && _pending.size() < kCommandLineLimit)
            return std::nullopt;
        return fail("kiv_proxy capture: the service refused: %s\n", _pending.substr(0, std::min(newline, kCommandLineLimit)));
    }

    int _ended()
    {
        // If the service closed before any capture, no bytes at all means no service answered
        // (exit 3), and any bytes are a refusal, printed up to the first newline.
        if (_output < 0)
            return _pending.empty() ? fail("kiv_proxy capture: %s\n", "the service closed without an answer", kCaptureNoService)
                                    : fail("kiv_proxy capture: the service refused: %s\n",
                                           _pending.substr(0, _pending.find('\n')));
        // Leftover bytes mean a block was cut in the middle; an orderly end leaves none and ends
        // with Interface Statistics.
        if (!_pending.empty() || _lastType != pcapng::kInterfaceStatisticsType)
            return fail("kiv_proxy capture: %s\n", "the service cut the capture off (stopped, or found it too slow)");
        return kCaptureEnded;
    }

    Clock::time_point _limitDeadline() const
    {
        // A limit above a year is treated like 0 (no limit), which also keeps the sum with now
        // within the clock's range.
        if (_request.seconds == 0 || _request.seconds > 365ULL * 24 * 3600)
            return Clock::time_point::max();
        return Clock::now() + std::chrono::seconds(_request.seconds) + kLimitGrace;
    }

    const int _socket;
    const int _signals;
    const Request& _request;
    // Stays -1 until the first Section Header arrives; after that it holds the file descriptor or
    // STDOUT_FILENO.
    int _output = -1;
    Clock::time_point _deadline;
    bool _inputEnded = false;
    // Bytes received but not yet written; after each successful _writeBlocks only a partial block
    // remains.
    std::string _pending;
    uint32_t _lastType = 0;
};

} // namespace

int runCaptureCommand(const std::vector<std::string>& arguments, const std::string& socketPath)
{
    const std::optional<Request> request = parseArguments(arguments);
    if (!request) {
        fputs(kUsage, stderr);
        return kCaptureFailed;
    }
    if (request->help) {
        printf("%s"
               "Copies what crosses the payment terminal's line, as the running service sees it, to FILE\n"
               "(pcapng; - for standard output, e.g. kiv_proxy capture - | wireshark -k -i -).\n"
               "FILE holds payment data: it is created 0600 and never written through a symbolic link.\n"
               "  --seconds N    end after N seconds\n"
               "  --max-bytes N  end before FILE would pass N bytes (at least 1024)\n"
               "Ctrl-C ends it in order. Exit 0 after an orderly end, 3 when no service answers, 1 otherwise.\n",
               kUsage);
        return kCaptureEnded;
    }
    if (request->file == "-" && ::isatty(STDOUT_FILENO)) {
        fprintf(stderr, "kiv_proxy capture: standard output is a terminal; give a FILE or a pipe\n");
        return kCaptureFailed;
    }
    // Read from a descriptor instead of interrupting: Ctrl-C ends the
    // capture in order, with the service's closing block in the file.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0)
        return fail("kiv_proxy capture: %s\n", std::strerror(errno));
    const UniqueDescriptor signals(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signals.get() < 0)
        return fail("kiv_proxy capture: %s\n", std::strerror(errno));
    // A reader of standard output that went away fails the write instead.
    std::signal(SIGPIPE, SIG_IGN);

    // A failed connect or send is reported as no service (exit 3), with errno from whichever step
    // failed.
    const UniqueDescriptor socket(connectControlSocket(socketPath));
    const std::string command = captureCommandLine(request->seconds, request->maxBytes);
    if (socket.get() < 0 || !sendAll(socket.get(), command.data(), command.size(), kControlAnswerWait))
        return fail("kiv_proxy is not running: no answer on %s\n", socketPath + " (" + std::strerror(errno) + ")",
                    kCaptureNoService);
    return Capture(socket.get(), signals.get(), *request).run();
}

} // namespace kiv_proxy
