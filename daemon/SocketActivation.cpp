#include "daemon/SocketActivation.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "logging/Logger.h"

namespace kiv_proxy::systemd {

namespace {

constexpr int kFirstPassed = 3;

using logger::log;

std::optional<long> wholeNumber(const char* text)
{
    const std::string_view digits(text);
    long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value < 0)
        return std::nullopt;
    return value;
}

// What systemd passed, as the process began: the descriptors not used yet,
// and what was wrong with the variables, for the log once it opens.
struct Passed {
    pid_t process = 0;
    std::vector<int> descriptors;
    std::vector<std::string> problems;
};

Passed& passed()
{
    static Passed taken;
    return taken;
}

// Runs before the program's own static objects are made, some of which open
// descriptors (eventfds): those would take the numbers of descriptors counted
// but not passed, and be closed as passed ones. Single-threaded still, so the
// environment may change; the variables go in every case, so no child sees them.
__attribute__((constructor(101))) void takePassedDescriptors()
{
    const char* const pidText = std::getenv("LISTEN_PID");
    const char* const countText = std::getenv("LISTEN_FDS");
    // For another process (the one that forked this one, say): none here.
    if (pidText && countText && wholeNumber(pidText) == static_cast<long>(getpid())) {
        Passed& taken = passed();
        taken.process = getpid();
        // More than the process may hold cannot have been passed.
        long count = wholeNumber(countText).value_or(-1);
        if (count < 0 || count > sysconf(_SC_OPEN_MAX) - kFirstPassed) {
            taken.problems.push_back(fmt::format(
                "LISTEN_FDS from systemd is not a count of descriptors: '{}'; none taken", printableForLog(countText)));
            count = 0;
        }
        for (int descriptor = kFirstPassed; descriptor < kFirstPassed + count; ++descriptor) {
            // Not inherited by anything the service starts.
            if (fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0)
                taken.descriptors.push_back(descriptor);
            else
                taken.problems.push_back(fmt::format("Descriptor {} from systemd is not open", descriptor));
        }
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
}

int socketOption(int descriptor, int option)
{
    int value = 0;
    socklen_t length = sizeof(value);
    return getsockopt(descriptor, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

std::string addressText(const sockaddr_storage& local, socklen_t length)
{
    char text[INET6_ADDRSTRLEN] = "";
    switch (local.ss_family) {
    case AF_INET: {
        const auto& inet = reinterpret_cast<const sockaddr_in&>(local);
        inet_ntop(AF_INET, &inet.sin_addr, text, sizeof(text));
        return fmt::format("{}:{}", text, ntohs(inet.sin_port));
    }
    case AF_INET6: {
        const auto& inet6 = reinterpret_cast<const sockaddr_in6&>(local);
        inet_ntop(AF_INET6, &inet6.sin6_addr, text, sizeof(text));
        return fmt::format("[{}]:{}", text, ntohs(inet6.sin6_port));
    }
    case AF_UNIX: {
        const auto& named = reinterpret_cast<const sockaddr_un&>(local);
        const size_t header = offsetof(sockaddr_un, sun_path);
        const size_t pathLength = length > header ? length - header : 0;
        if (pathLength == 0)
            return "unnamed";
        // An abstract name begins with a zero byte; a path ends with one.
        if (named.sun_path[0] == '\0')
            return "@" + printableForLog(std::string_view(named.sun_path + 1, pathLength - 1));
        return printableForLog(std::string_view(named.sun_path, strnlen(named.sun_path, pathLength)));
    }
    default:
        return fmt::format("address family {}", local.ss_family);
    }
}

// A passed descriptor as the log shows it, and its address when it is a
// listening TCP socket on IPv4, the only kind the cashier port can take.
struct Described {
    std::string text;
    std::optional<sockaddr_in> listening;
};

Described describe(int descriptor)
{
    struct stat info{};
    if (fstat(descriptor, &info) != 0)
        return {fmt::format("descriptor {} ({})", descriptor, strerror(errno)), std::nullopt};
    if (!S_ISSOCK(info.st_mode))
        return {fmt::format("descriptor {} (not a socket)", descriptor), std::nullopt};
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return {fmt::format("descriptor {} ({})", descriptor, strerror(errno)), std::nullopt};
    Described described{addressText(local, length), std::nullopt};
    const int type = socketOption(descriptor, SO_TYPE);
    const bool inet = local.ss_family == AF_INET || local.ss_family == AF_INET6;
    std::string traits;
    const auto trait = [&traits](const std::string& text) { traits += (traits.empty() ? "" : ", ") + text; };
    if (local.ss_family == AF_UNIX)
        trait("Unix");
    if (type == SOCK_DGRAM)
        trait(inet ? "UDP" : "datagram");
    else if (type == SOCK_SEQPACKET)
        trait("sequential packets");
    else if (type != SOCK_STREAM)
        trait(fmt::format("socket type {}", type));
    else if (inet && socketOption(descriptor, SO_PROTOCOL) != IPPROTO_TCP)
        trait("not TCP");
    const bool connectionOriented = type == SOCK_STREAM || type == SOCK_SEQPACKET;
    if (connectionOriented && socketOption(descriptor, SO_ACCEPTCONN) != 1)
        trait("not listening");
    if (!traits.empty())
        described.text += " (" + traits + ")";
    else if (local.ss_family == AF_INET)
        described.listening = reinterpret_cast<const sockaddr_in&>(local);
    return described;
}

} // namespace

int takeCashierSocket(const std::string& address, uint16_t port)
{
    Passed given = std::move(passed());
    passed() = Passed{};
    for (const std::string& problem : given.problems)
        log()->warn("[Proxy service] {}", problem);
    // A daemon's start forked and closed every descriptor.
    if (given.process != getpid())
        given.descriptors.clear();
    in_addr wanted{};
    const bool usable = inet_pton(AF_INET, address.c_str(), &wanted) == 1;
    int taken = -1;
    for (const int descriptor : given.descriptors) {
        const Described described = describe(descriptor);
        const bool matches = usable && taken < 0 && described.listening &&
                             described.listening->sin_addr.s_addr == wanted.s_addr &&
                             ntohs(described.listening->sin_port) == port;
        if (matches) {
            taken = descriptor;
            log()->info("[Proxy service] Cashier port {} taken from systemd", described.text);
            continue;
        }
        log()->warn("[Proxy service] Socket from systemd {} does not match the cashier port {}:{} (ServerIp, "
                    "ServerPort): not used",
                    described.text, printableForLog(address), port);
        close(descriptor);
    }
    return taken;
}

} // namespace kiv_proxy::systemd
