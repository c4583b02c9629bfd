/*
 * Implements the client side of `kiv_proxy status`. The arguments pick an output format. The
 * client connects to the control socket, sends the status command line, and reads until the
 * service closes the connection, all against one deadline. The answer is parsed back with
 * statusFromJson and printed as a summary, as the raw JSON, or as metrics. The exit status says
 * whether the terminal is connected.
 */
#include "control/StatusClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/socket.h>

#include "LibMisc/SocketIo.h"
#include "control/ControlCommand.h"
#include "control/ControlSocket.h"
#include "control/MetricsText.h"
#include "control/StatusJson.h"
#include "control/StatusText.h"

namespace kiv_proxy {

namespace {

// A snapshot is a few KiB; more is no answer of the service.
constexpr size_t kAnswerLimit = 64 * 1024;

enum class Format { Summary, Json, Prometheus };

// Only zero arguments or exactly one known flag are accepted: "--json --prometheus" or "-j" gives
// nullopt, which means a usage error.
std::optional<Format> formatOf(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return Format::Summary;
    if (arguments.size() == 1 && arguments[0] == "--json")
        return Format::Json;
    if (arguments.size() == 1 && arguments[0] == "--prometheus")
        return Format::Prometheus;
    return std::nullopt;
}

// The whole answer, up to the service's close; nothing (with the reason)
// when no service answers in time.
std::optional<std::string> askService(const std::string& socketPath, std::string& reason)
{
    const UniqueDescriptor socket(connectControlSocket(socketPath));
    if (socket.get() < 0) {
        reason = std::strerror(errno);
        return std::nullopt;
    }
    using Clock = std::chrono::steady_clock;
    // A single deadline covers the send and every read, so a slow service cannot stretch the whole
    // exchange past kControlAnswerWait.
    const auto deadline = Clock::now() + kControlAnswerWait;
    if (!sendAll(socket.get(), kStatusCommandLine, sizeof kStatusCommandLine - 1, kControlAnswerWait, deadline)) {
        reason = std::strerror(errno);
        return std::nullopt;
    }
    std::string answer;
    char chunk[4096];
    for (;;) {
        // The remaining time is recomputed on each pass and clamped to zero once the deadline has
        // passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const WaitResult input = waitForEvents(socket.get(), POLLIN, std::max(left, std::chrono::milliseconds(0)));
        if (input != WaitResult::Ready) {
            reason = input == WaitResult::TimedOut ? "no answer within 3 s" : std::strerror(errno);
            return std::nullopt;
        }
        const ssize_t received = ::recv(socket.get(), chunk, sizeof chunk, 0);
        // The service closes the connection after its answer, so end of stream is the only
        // end-of-answer marker.
        if (received == 0)
            return answer;
        if (received < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // The limit is checked before appending, so the buffer never grows past 64 KiB.
        if (received < 0 || answer.size() + static_cast<size_t>(received) > kAnswerLimit) {
            reason = received < 0 ? std::strerror(errno) : "the answer is too long";
            return std::nullopt;
        }
        answer.append(chunk, static_cast<size_t>(received));
    }
}

} // namespace

int runStatusCommand(const std::vector<std::string>& arguments, const std::string& socketPath)
{
    const std::optional<Format> format = formatOf(arguments);
    if (!format) {
        fprintf(stderr, "Usage: kiv_proxy status [--json | --prometheus]\n");
        return kUsageError;
    }
    std::string reason;
    const std::optional<std::string> answer = askService(socketPath, reason);
    // Text that parses but is not a status, such as "unknown command\n", is reported like a
    // missing service and exits with kNoService.
    const std::optional<StatusSnapshot> snapshot = answer ? statusFromJson(*answer) : std::nullopt;
    if (!snapshot) {
        fprintf(stderr, "kiv_proxy is not running: no answer on %s (%s)\n", socketPath.c_str(),
                answer ? "not a status" : reason.c_str());
        return kNoService;
    }
    switch (*format) {
    case Format::Summary:
        fputs(statusSummary(*snapshot).c_str(), stdout);
        break;
    case Format::Json:
        // The JSON format prints the service's text byte for byte instead of writing the parsed
        // snapshot again.
        fputs(answer->c_str(), stdout);
        break;
    case Format::Prometheus:
        fputs(metricsText(*snapshot).c_str(), stdout);
        break;
    }
    // Every format, including JSON and Prometheus, ends with the same exit status for the
    // terminal's state.
    return snapshot->terminalConnected ? kTerminalConnected : kNoTerminal;
}

} // namespace kiv_proxy
