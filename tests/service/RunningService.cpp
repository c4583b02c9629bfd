/*
 * Runs the proxy service as a child process in a temporary directory of its own, wired to a
 * terminal simulator, for service-level tests. The constructor reserves four distinct ports.
 * launch writes ProxyConfig.ini from defaults overlaid by the caller's settings, starts the
 * simulator and then relaunch runs the binary. start counts the service as up once its log shows
 * the serial port reading. Tests wait on log text and on messages the simulator receives.
 * TerminalConnection opens a connection through the simulator to a local port and moves data over
 * it in chunks.
 */
#include "tests/service/RunningService.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/LogFileName.h"

namespace kiv_test {

namespace {
// Binding to loopback with port 0 lets the system choose a free ephemeral port. getsockname reads
// it back before the socket is closed.
int unboundPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}
} // namespace

// Loops until unboundPort yields a port this process has not handed out before. The mutex guards
// the shared set when fixtures are built on several threads.
int freePort()
{
    // The system may hand out a port again once it was closed: a service
    // given the same port for two listeners would serve one of them only.
    static std::mutex mutex;
    static std::set<int> given;
    const std::lock_guard<std::mutex> lock(mutex);
    for (;;) {
        const int port = unboundPort();
        if (given.insert(port).second)
            return port;
    }
}

// KIV_PROXY_BIN in the environment overrides the built-in path. An empty value counts as unset.
std::string serviceBinary()
{
    const char* const chosen = std::getenv("KIV_PROXY_BIN");
    return chosen != nullptr && *chosen != '\0' ? chosen : KIV_PROXY_BIN;
}

terminal_sim::SimulatorOptions RunningService::quietTerminal()
{
    terminal_sim::SimulatorOptions options;
    // The same kDeviceName goes to the service as SerialPortName in launch, so both ends use one
    // device.
    options.linkPath = std::string("/dev/") + kDeviceName;
    options.keepAliveInterval = std::chrono::milliseconds(0);
    return options;
}

// All four ports come from freePort, so they differ from each other and from those of any other
// RunningService in the process.
RunningService::RunningService(terminal_sim::SimulatorOptions terminal)
    : _terminal(std::make_unique<terminal_sim::TerminalSimulator>(std::move(terminal))),
      _cashierPort(freePort()), _listenerPort(freePort()), _fileTransferPort(freePort()), _relayPort(freePort())
{
}

// The service child is released before the simulator stops.
RunningService::~RunningService()
{
    _service.reset();
    _terminal->stop();
}

// Returns false if the reading line has not appeared within 15 s, or if the service exits first.
// The final reading() re-checks, so an exit alone never counts as started.
bool RunningService::start(const std::map<std::string, std::string>& settings)
{
    launch(settings);
    const auto reading = [&] { return logCount("[SerialPort] Data reading...") > 0; };
    waitFor([&] { return reading() || _service->waitExit(0ms); }, 15s);
    return reading();
}

void RunningService::launch(const std::map<std::string, std::string>& settings)
{
    // Caller settings replace defaults key by key. RefusalFlood, for example, adds
    // FileTransferServerIp. Since options is a std::map, the ini lists keys sorted.
    std::map<std::string, std::string> options = {
        {"AutoDetect", "no"},
        {"SerialPortName", kDeviceName},
        {"ServerPort", std::to_string(_cashierPort)},
        {"FileTransferServerPort", std::to_string(_fileTransferPort)},
        {"LogsDir", _dir.path() + "/logs"},
        {"LogLevel", "0"},
        {"blServerPort", std::to_string(_listenerPort)},
        {"blServerPort2Connect", std::to_string(_listenerPort)},
        {"UdpVpnIp", "127.0.0.1"},
        {"UdpVpnPort", std::to_string(_relayPort)},
    };
    for (const auto& [key, value] : settings)
        options[key] = value;
    // The simulator runs before the service is launched.
    _terminal->start();
    std::ofstream ini(_dir.path() + "/ProxyConfig.ini");
    ini << "[Proxy]\n";
    for (const auto& [key, value] : options)
        ini << key << " = " << value << "\n";
    // Closing flushes the file before the child reads it.
    ini.close();
    relaunch();
}

// Returns whether the service exited within limit. A service that has already exited is not
// signalled.
bool RunningService::stop(int signal, std::chrono::milliseconds limit)
{
    // Once reaped, its number may belong to another process.
    if (!_service->waitExit(0ms))
        kill(_service->pid(), signal);
    return _service->waitExit(limit);
}

void RunningService::relaunch()
{
    // _launcher is prepended to the command. An optional state directory follows the logs
    // directory as a last argument. The previous ChildProcess is replaced.
    std::vector<std::string> command = _launcher;
    command.insert(command.end(), {serviceBinary(), "run", _dir.path(), _dir.path() + "/logs"});
    if (!_stateDirectory.empty())
        command.push_back(_stateDirectory);
    _service = std::make_unique<ChildProcess>(command, _dir.path(), _environment);
}

// Returns nullopt while the service is still running after limit; otherwise its exit status.
std::optional<int> RunningService::waitExit(std::chrono::milliseconds limit)
{
    if (!_service->waitExit(limit))
        return std::nullopt;
    return _service->status();
}

std::string RunningService::log() const { return readFile(_dir.path() + "/logs/" + kiv_test::todaysLogName()); }

size_t RunningService::logCount(const std::string& text) const
{
    const std::string all = log();
    size_t count = 0;
    // Searching resumes one byte after each match, so overlaps count: "aa" occurs twice in "aaa".
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++count;
    return count;
}

bool RunningService::waitLog(const std::string& text, size_t atLeast, std::chrono::milliseconds limit) const
{
    return waitFor([&] { return logCount(text) >= atLeast; }, limit);
}

std::optional<terminal_sim::TunnelMessage> RunningService::waitMessage(uint16_t type, std::optional<uint64_t> id,
                                                                       std::chrono::milliseconds limit)
{
    return _terminal->waitMessage(
        [&](const terminal_sim::TunnelMessage& message) {
            // With no id, a message of the type on any connection matches.
            return message.type == type && (!id || message.connectionId == *id);
        },
        limit);
}

TerminalConnection::TerminalConnection(RunningService& service, uint64_t id, int port) : _service(service), _id(id)
{
    // Throws unless the service both takes the request and answers with a connected result for
    // this id.
    const auto request =
        terminal_sim::connectionRequest(id, "127.0.0.1", static_cast<uint16_t>(port), 3, service.terminal().options().serialNumber);
    if (!service.terminal().send(request))
        throw std::runtime_error("the service did not take the connection request");
    const auto result = service.waitMessage(Proxy::PMT_CONNECTION_RESULT, id);
    if (!result || result->connectionStatus() != terminal_sim::statusConnected)
        throw std::runtime_error("the service did not connect to port " + std::to_string(port));
}

bool TerminalConnection::send(const terminal_sim::Bytes& bytes)
{
    // Splits bytes into messages of at most dataChunk bytes with rising packet numbers: 2 *
    // dataChunk + 1 bytes go as three messages. It stops at the first failed send.
    for (size_t at = 0; at < bytes.size(); at += terminal_sim::dataChunk) {
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + terminal_sim::dataChunk));
        if (!_service.terminal().send(terminal_sim::dataControlMessage(_id, _nextPacket++, terminal_sim::Bytes(begin, end))))
            return false;
    }
    return true;
}

terminal_sim::Bytes TerminalConnection::receive(size_t n, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto ours = [this](const terminal_sim::TunnelMessage& message) {
        return message.connectionId == _id &&
               (message.connectionData() || message.type == Proxy::PMT_CONNECTION_CONTROL);
    };
    // Collects data until n bytes are held, the connection is closed or the deadline passes. Bytes
    // beyond n stay in _unread for the next call, so fewer than n bytes may be returned.
    while (_unread.size() < n && !_closed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const auto message = _service.terminal().waitMessage(ours, left);
        if (!message)
            break;
        if (const auto data = message->connectionData())
            _unread.insert(_unread.end(), data->begin(), data->end());
        else
            _closed = message->connectionStatus() == terminal_sim::statusClosed;
    }
    const auto end = _unread.begin() + static_cast<std::ptrdiff_t>(std::min(n, _unread.size()));
    terminal_sim::Bytes taken(_unread.begin(), end);
    _unread.erase(_unread.begin(), end);
    return taken;
}

} // namespace kiv_test
