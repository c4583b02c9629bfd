// The real kiv_proxy reporting to systemd: readiness, the line's state and
// the watchdog, through a datagram socket of the test's own in NOTIFY_SOCKET.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/service/RunningService.h"
#include "tests/support/LoopbackClient.h"

namespace {

using namespace kiv_test;
using namespace terminal_sim;
using Clock = std::chrono::steady_clock;
using Messages = std::vector<std::string>;

// The socket systemd would hand the service.
class NotifySocket {
public:
    explicit NotifySocket(std::string path) : _path(std::move(path)), _fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        _path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("cannot bind " + _path);
    }
    ~NotifySocket() { close(_fd); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    std::string variable() const { return "NOTIFY_SOCKET=" + _path; }

    // The next message, or nothing within `limit`.
    std::optional<std::string> next(std::chrono::milliseconds limit)
    {
        pollfd ready = {_fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
            return std::nullopt;
        char text[4096];
        const ssize_t length = recv(_fd, text, sizeof(text), 0);
        if (length < 0)
            return std::nullopt;
        return std::string(text, static_cast<size_t>(length));
    }

    // The messages up to and including `last`, or those that came within `limit`.
    Messages until(const std::string& last, std::chrono::milliseconds limit = 15s)
    {
        Messages messages;
        const auto deadline = Clock::now() + limit;
        while (messages.empty() || messages.back() != last) {
            const auto message = next(left(deadline));
            if (!message)
                break;
            messages.push_back(*message);
        }
        return messages;
    }

    // The messages that come within `span`.
    Messages during(std::chrono::milliseconds span)
    {
        Messages messages;
        const auto deadline = Clock::now() + span;
        while (left(deadline).count() > 0) {
            if (const auto message = next(left(deadline)))
                messages.push_back(*message);
        }
        return messages;
    }

private:
    static std::chrono::milliseconds left(Clock::time_point deadline)
    {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 0ms);
    }

    std::string _path;
    const int _fd;
};

size_t pings(const Messages& messages)
{
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), "WATCHDOG=1"));
}

std::string taskDir(pid_t pid) { return "/proc/" + std::to_string(pid) + "/task"; }

// The thread of `pid` named `name`.
std::optional<pid_t> threadNamed(pid_t pid, const std::string& name)
{
    for (const auto& task : std::filesystem::directory_iterator(taskDir(pid))) {
        std::ifstream file(task.path() / "comm");
        std::string comm;
        std::getline(file, comm);
        if (comm == name)
            return std::stoi(task.path().filename());
    }
    return std::nullopt;
}

// The state letter of /proc/.../stat: 'S' sleeping, 't' stopped by a tracer.
char threadState(pid_t pid, pid_t tid)
{
    const std::string stat = readFile(taskDir(pid) + "/" + std::to_string(tid) + "/stat");
    const size_t name = stat.rfind(')');
    return name == std::string::npos || name + 2 >= stat.size() ? '?' : stat[name + 2];
}

std::vector<pid_t> stoppedThreads(pid_t pid)
{
    std::vector<pid_t> stopped;
    for (const auto& task : std::filesystem::directory_iterator(taskDir(pid))) {
        const pid_t tid = std::stoi(task.path().filename());
        if (threadState(pid, tid) == 't')
            stopped.push_back(tid);
    }
    return stopped;
}

long voluntarySwitches(pid_t pid, pid_t tid)
{
    std::ifstream status(taskDir(pid) + "/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// Holds one thread of another process in a ptrace stop; the others run on.
class StoppedThread {
public:
    explicit StoppedThread(pid_t tid) : _tid(tid), _seized(ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0)
    {
        int status = 0;
        _stopped = _seized && ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 &&
                   waitFor([&] { return waitpid(tid, &status, WNOHANG | __WALL) == tid; }, 5s);
    }
    ~StoppedThread()
    {
        if (_seized)
            ptrace(PTRACE_DETACH, _tid, nullptr, nullptr);
    }
    StoppedThread(const StoppedThread&) = delete;
    StoppedThread& operator=(const StoppedThread&) = delete;

    bool stopped() const { return _stopped; }

private:
    const pid_t _tid;
    const bool _seized;
    bool _stopped = false;
};

TEST(SystemdNotify, ReadyOnceThenTheLineStateAsItChanges)
{
    struct Case {
        LineProtocol protocol;
        Messages afterFirstMessage; // the terminal's first message shows its protocol
    };
    const Case cases[] = {
        {LineProtocol::Confirmed, {}},
        {LineProtocol::NonBtp, {"packets"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol == LineProtocol::Confirmed ? "confirmed frames" : "packets");
        auto options = RunningService::quietTerminal();
        options.protocol = c.protocol;
        RunningService service(options);
        NotifySocket notify(service.directory() + "/notify");
        service.setEnvironment({notify.variable()});
        ASSERT_TRUE(service.start()) << service.log();
        ASSERT_EQ(notify.next(5s), std::optional<std::string>("READY=1"));
        EXPECT_NO_THROW(LoopbackClient(service.cashierPort()));
        const auto connected = [&](const std::string& protocol) {
            return "STATUS=Terminal connected: " + service.terminal().slavePath() + ", " + protocol;
        };
        EXPECT_EQ(notify.until(connected("confirmed frames")),
                  (Messages{"STATUS=No terminal", connected("confirmed frames")}));

        ASSERT_TRUE(service.terminal().send(keepAlive(std::nullopt)));
        ASSERT_TRUE(service.waitMessage(Proxy::PMT_EVENT_ACCESS));
        Messages expected;
        for (const std::string& protocol : c.afterFirstMessage)
            expected.push_back(connected(protocol));
        expected.push_back("STATUS=No terminal");
        service.terminal().unplug();
        EXPECT_EQ(notify.until("STATUS=No terminal"), expected);

        // Plugged in again: a new device, and no second READY.
        service.terminal().plugIn();
        EXPECT_EQ(notify.until(connected("confirmed frames")), Messages{connected("confirmed frames")});

        // systemd hears that the stop began; the process ends cleanly.
        ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
        EXPECT_EQ(notify.until("STOPPING=1"), Messages{"STOPPING=1"});
        EXPECT_EQ(service.waitExit(), 0);
    }
}

TEST(SystemdWatchdog, PingsOnlyWhileTheDispatcherComesRound)
{
    RunningService service;
    NotifySocket notify(service.directory() + "/notify");
    service.setEnvironment({notify.variable(), "WATCHDOG_USEC=2000000"});
    ASSERT_TRUE(service.start()) << service.log();
    // Every half interval while all is well, the quiet line's reader included.
    notify.during(2500ms);
    EXPECT_GE(pings(notify.during(3s)), 2u);
    ASSERT_TRUE(threadNamed(service.pid(), "kiv-supervisor"));
    const auto dispatcher = threadNamed(service.pid(), "kiv-dispatch");
    ASSERT_TRUE(dispatcher);
    {
        StoppedThread stuck(*dispatcher);
        if (!stuck.stopped())
            GTEST_SKIP() << "cannot stop a thread of the service with ptrace";
        EXPECT_EQ(stoppedThreads(service.pid()), std::vector<pid_t>{*dispatcher});
        // Pings go on until the dispatcher's last turn is an interval old, then stop.
        notify.during(3s);
        EXPECT_EQ(pings(notify.during(4s)), 0u);
        EXPECT_EQ(stoppedThreads(service.pid()), std::vector<pid_t>{*dispatcher});
    }
    // Released, it comes round again and so do the pings.
    const Messages resumed = notify.until("WATCHDOG=1", 5s);
    EXPECT_EQ(pings(resumed), 1u);
}

// Without systemd nothing wakes the idle service: no watchdog turns of the
// supervisor, no quiet-line turns of the dispatcher.
TEST(SystemdWatchdog, WithoutItTheIdleServiceSleeps)
{
    RunningService service;
    ASSERT_TRUE(service.start()) << service.log();
    const pid_t pid = service.pid();
    const auto supervisor = threadNamed(pid, "kiv-supervisor");
    const auto dispatcher = threadNamed(pid, "kiv-dispatch");
    ASSERT_TRUE(supervisor && dispatcher);
    ASSERT_TRUE(waitFor([&] { return threadState(pid, *supervisor) == 'S' && threadState(pid, *dispatcher) == 'S'; }));
    const long supervisorBefore = voluntarySwitches(pid, *supervisor);
    const long dispatcherBefore = voluntarySwitches(pid, *dispatcher);
    std::this_thread::sleep_for(2500ms); // the idle spell measured, longer than the dispatcher's quiet limit
    EXPECT_EQ(voluntarySwitches(pid, *supervisor), supervisorBefore);
    EXPECT_EQ(voluntarySwitches(pid, *dispatcher), dispatcherBefore);
}

} // namespace
