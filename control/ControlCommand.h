#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv_proxy {

// The control socket takes one command line per connection.
inline constexpr size_t kCommandLineLimit = 128; // the '\n' included
inline constexpr std::chrono::milliseconds kCommandLineWait{1000};

inline constexpr char kStatusCommandLine[] = "status\n";
inline constexpr char kUnknownCommandAnswer[] = "unknown command\n";

struct ControlCommand {
    enum class Kind { Status, Capture, Unknown };
    Kind kind = Kind::Unknown;
    // Capture: 0 is no limit.
    uint64_t seconds = 0;
    uint64_t maxBytes = 0;
};

// "status" or "capture SECONDS MAXBYTES" (decimal), without the '\n'.
ControlCommand parseControlCommand(std::string_view line);

// "capture SECONDS MAXBYTES\n".
std::string captureCommandLine(uint64_t seconds, uint64_t maxBytes);

enum class CommandRead { Ok, TimedOut, TooLong, Closed, Failed };

// "no command line within 1 s", ...: for the log.
const char* describeCommandRead(CommandRead read);

// The line a client sent on `client` (non-blocking) up to its '\n', which is
// left out, within `wait`; what follows it is not read.
CommandRead readCommandLine(int client, std::chrono::milliseconds wait, std::string& line);

} // namespace kiv_proxy
