/*
 * Turns a StatusSnapshot into the plain-text status a person reads. statusSummary writes a header
 * with version, uptime and directories, then the terminal line, the cashier channel with its
 * durations, the host connections and one line for each of the four other services. Each part is a
 * label padded to 18 columns with the values after it. Continuation lines start with 18 spaces so
 * they line up under those values.
 */
#include "control/StatusText.h"

#include <ctime>
#include <fmt/format.h>

namespace kiv_proxy {

namespace {

// Splits the seconds into days and a zero-padded clock; for example, 90061 s gives 1 day and 3661
// s left, so "1 d 01:01:01". Under a day only the clock is shown.
std::string duration(int64_t seconds)
{
    const int64_t days = seconds / 86400;
    const std::string clock =
        fmt::format("{:02}:{:02}:{:02}", seconds % 86400 / 3600, seconds % 3600 / 60, seconds % 60);
    return days > 0 ? fmt::format("{} d {}", days, clock) : clock;
}

// Local time, as the log writes it.
std::string moment(int64_t epochSeconds)
{
    const time_t at = static_cast<time_t>(epochSeconds);
    tm local{};
    // Stays "?" when localtime_r fails, so a time that cannot be converted still prints something.
    char text[32] = "?";
    if (localtime_r(&at, &local))
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string lineSummary(const StatusSnapshot& s)
{
    std::string text;
    if (s.terminalConnected) {
        // The configured name is the one the operator knows; the device is where it led.
        const std::string device = s.configuredDevice.empty() || s.configuredDevice == s.device
                                       ? s.device
                                       : s.configuredDevice + " (" + s.device + ")";
        text = fmt::format("Terminal:         connected on {}, {}", device, s.protocol);
        if (s.lineOpenSince)
            text += ", open since " + moment(*s.lineOpenSince);
    } else {
        text = "Terminal:         NOT connected; " +
               (s.configuredDevice.empty() ? std::string("probing the serial devices")
                                           : "waiting for " + s.configuredDevice);
    }
    // Starts a continuation line aligned under the 18-column labels.
    text += "\n                  ";
    text += s.secondsSinceTerminalByte ? fmt::format("last byte {} s ago", *s.secondsSinceTerminalByte)
                                       : std::string("no byte yet");
    return text + fmt::format(", keep-alives answered {}, re-opens {}, unplugs {}\n"
                              "                  frames re-sent {}, frames refused {}, write errors {}\n",
                              s[Counted::KeepAliveAnswered], s[Counted::LineReopened], s[Counted::TerminalUnplugged],
                              s[Counted::FrameResent], s[Counted::FrameRefused], s[Counted::LineWriteError]);
}

// The mean, and the bucket bound that 95 % of the operations kept within;
// empty before the first operation.
std::string durationSummary(const OperationDurations& d)
{
    const uint64_t total = d.total();
    if (total == 0)
        return "";
    // For example, with 30 operations, 30/20 is 1, so the bound must cover 29 of them, which is
    // about 96.7 %.
    const uint64_t within = total - total / 20; // at least 95 %, rounded up
    size_t bucket = 0;
    uint64_t counted = d.counts[0];
    // Adds up bucket counts from the shortest until the running sum reaches `within`; the bucket
    // where it stops gives the reported bound.
    while (counted < within)
        counted += d.counts[++bucket];
    // sumMs is in milliseconds, so it is turned into seconds before being divided by the count.
    const double mean = static_cast<double>(d.sumMs) / 1000 / static_cast<double>(total);
    // A bucket index past the last bound means more than 5 % of operations went beyond every
    // bound, so the last bound is reported as exceeded.
    const std::string share = bucket < kOperationBoundsMs.size()
                                  ? fmt::format("95 % within {} s", static_cast<double>(kOperationBoundsMs[bucket]) / 1000)
                                  : fmt::format("over 5 % longer than {} s", kOperationBoundsMs.back() / 1000);
    return fmt::format("                  durations: mean {:.1f} s, {}\n", mean, share);
}

std::string cashierSummary(const StatusSnapshot& s)
{
    const std::string state =
        s.operationSince ? "operation in process since " + moment(*s.operationSince) : std::string("idle");
    return fmt::format("Cashier channel:  {}\n"
                       "                  operations served {}, refused while busy {}, closed with an error {},"
                       " late answers dropped {}\n",
                       state, s[Counted::OperationServed], s[Counted::OperationRefusedBusy],
                       s[Counted::OperationClosedWithError], s[Counted::LateAnswerDropped]) +
        durationSummary(s.operationDurations);
}

std::string serviceLine(const char* name, const StatusSnapshot& s, Counted connections, Counted errors)
{
    // {:<18} pads the name to the same 18 columns the other labels use.
    return fmt::format("{:<18}{} connections, {} errors\n", name, s[connections], s[errors]);
}

} // namespace

std::string statusSummary(const StatusSnapshot& s)
{
    std::string text = fmt::format("kiv_proxy {}, running for {}\n"
                                   "Configuration:    {}\n"
                                   "Logs:             {}\n",
                                   s.version, duration(s.uptimeSeconds), s.configDir, s.logsDir);
    // The State line is printed only when the service was given a state directory.
    if (!s.stateDir.empty())
        text += fmt::format("State:            {}\n", s.stateDir);
    text += lineSummary(s);
    text += cashierSummary(s);
    // The open count comes from hostConnectionsOpen, not from a stored field.
    text += fmt::format("Host connections: {} open, {} in total, {} could not connect;"
                        " {} bytes to hosts, {} bytes from hosts\n",
                        s.hostConnectionsOpen(), s[Counted::HostConnectionOpened], s[Counted::HostConnectFailed],
                        s[Counted::BytesToHosts], s[Counted::BytesFromHosts]);
    text += serviceLine("Local tunnel:", s, Counted::TunnelConnection, Counted::TunnelError);
    text += serviceLine("Relay:", s, Counted::RelayConnection, Counted::RelayError);
    text += serviceLine("Name resolution:", s, Counted::NameResolution, Counted::NameResolutionError);
    text += serviceLine("File transfer:", s, Counted::FileTransfer, Counted::FileTransferError);
    return text;
}

} // namespace kiv_proxy
