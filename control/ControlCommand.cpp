/*
 * Parses and builds the one-line commands of the control socket, and reads such a line from a
 * non-blocking client. A capture line is 'capture SECONDS MAXBYTES'. captureCommandLine builds it,
 * and parseControlCommand accepts only that exact form. readCommandLine takes the bytes up to and
 * including the newline, leaving anything after it on the socket for what follows.
 */
#include "control/ControlCommand.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <poll.h>
#include <sys/socket.h>

#include "LibMisc/SocketIo.h"

namespace kiv_proxy {

namespace {

// Takes the word up to the next space and moves rest past it; e.g. rest '10 2048' yields 10 and
// leaves '2048'. An empty word, as from a doubled space, fails.
bool takeNumber(std::string_view& rest, uint64_t& value)
{
    const size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (word.empty())
        return false;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size();
}

} // namespace

// A line that matches neither form returns the command as default-constructed.
ControlCommand parseControlCommand(std::string_view line)
{
    ControlCommand command;
    if (line == "status") {
        command.kind = ControlCommand::Kind::Status;
        return command;
    }
    constexpr std::string_view capture = "capture ";
    if (line.substr(0, capture.size()) != capture)
        return command;
    std::string_view rest = line.substr(capture.size());
    // rest.empty() rejects a third word. The last-character check rejects a trailing space, which
    // takeNumber would otherwise absorb: in 'capture 5 0 ', taking '0' leaves rest empty.
    if (takeNumber(rest, command.seconds) && takeNumber(rest, command.maxBytes) && rest.empty()
        && line.back() != ' ')
        command.kind = ControlCommand::Kind::Capture;
    return command;
}

std::string captureCommandLine(uint64_t seconds, uint64_t maxBytes)
{
    return "capture " + std::to_string(seconds) + " " + std::to_string(maxBytes) + "\n";
}

const char* describeCommandRead(CommandRead read)
{
    switch (read) {
    case CommandRead::Ok:
        return "a command line";
    case CommandRead::TimedOut:
        return "no command line within 1 s";
    case CommandRead::TooLong:
        return "a command line longer than 128 bytes";
    case CommandRead::Closed:
        return "closed before a command line";
    case CommandRead::Failed:
        break;
    }
    return "failed before a command line";
}

// The deadline is fixed once at entry, so time spent over several partial reads counts against a
// single wait. The buffer holds kCommandLineLimit bytes including the newline, and filling it
// without one gives TooLong.
CommandRead readCommandLine(int client, std::chrono::milliseconds wait, std::string& line)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    char buffer[kCommandLineLimit];
    size_t have = 0;
    for (;;) {
        // Peeked, so that nothing after the '\n' is taken from the socket.
        const ssize_t peeked = ::recv(client, buffer + have, sizeof buffer - have, MSG_PEEK);
        if (peeked == 0)
            return CommandRead::Closed;
        if (peeked > 0) {
            const char* newline = std::find(buffer + have, buffer + have + peeked, '\n');
            const size_t take = newline == buffer + have + peeked ? static_cast<size_t>(peeked)
                                                                  : static_cast<size_t>(newline - (buffer + have)) + 1;
            // The bytes just peeked, up to the newline, are now taken for real; a shorter read
            // counts as failure.
            if (::recv(client, buffer + have, take, 0) != static_cast<ssize_t>(take))
                return CommandRead::Failed;
            have += take;
            if (buffer[have - 1] == '\n') {
                line.assign(buffer, have - 1);
                return CommandRead::Ok;
            }
            if (have == sizeof buffer)
                return CommandRead::TooLong;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return CommandRead::Failed;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // duration_cast rounds down, so less than 1 ms left already counts as a timeout.
        if (left <= std::chrono::milliseconds(0))
            return CommandRead::TimedOut;
        const WaitResult ready = waitForEvents(client, POLLIN, left);
        if (ready == WaitResult::TimedOut)
            return CommandRead::TimedOut;
        if (ready == WaitResult::Failed)
            return CommandRead::Failed;
    }
}

} // namespace kiv_proxy
