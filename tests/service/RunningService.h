#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tools/terminal-sim/TerminalSimulator.h"

namespace kiv_test {

// Name resolution has no port key: it listens on this one.
constexpr int kNameResolutionPort = 9053;

inline terminal_sim::Bytes bytesOf(const std::string& text) { return terminal_sim::Bytes(text.begin(), text.end()); }
inline std::string textOf(const terminal_sim::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The real kiv_proxy with its own configuration and logs, talking to the
// terminal simulator linked at a /dev/ttyACM name.
class RunningService {
public:
    static constexpr const char* kDeviceName = "ttyACM77";

    explicit RunningService(terminal_sim::SimulatorOptions terminal = quietTerminal());
    ~RunningService();

    static terminal_sim::SimulatorOptions quietTerminal();

    // Starts the terminal, writes the configuration (`settings` replace the
    // test's defaults) and starts the service; true once it reads from the
    // terminal. Handlers and applications join the terminal before this.
    bool start(const std::map<std::string, std::string>& settings = {});
    // As start, without waiting for the service to read from the terminal.
    void launch(const std::map<std::string, std::string>& settings = {});

    terminal_sim::TerminalSimulator& terminal() { return *_terminal; }
    int cashierPort() const { return _cashierPort; }
    int listenerPort() const { return _listenerPort; }
    int fileTransferPort() const { return _fileTransferPort; }
    int relayPort() const { return _relayPort; }
    std::string logsDir() const { return _dir.path() + "/logs"; }

    // Ends the service with `signal`, as systemd stops (SIGTERM) or kills
    // (SIGKILL) it; true once it ended within `limit`.
    bool stop(int signal, std::chrono::milliseconds limit = 10s);
    // Starts a new service process on the configuration and directories of
    // start(), as systemd restarts it, without waiting for it.
    void relaunch();
    // NAME=VALUE entries for the service processes started from now on.
    void setEnvironment(std::vector<std::string> variables) { _environment = std::move(variables); }
    // The STATE_DIR argument of the service processes started from now on;
    // empty (the default): none.
    void setStateDirectory(std::string directory) { _stateDirectory = std::move(directory); }
    // A program and its arguments that start before the service and exec it
    // (its command line follows them), for the service processes started
    // from now on; it keeps the process id.
    void setLauncher(std::vector<std::string> launcher) { _launcher = std::move(launcher); }
    // What the process wrote to standard error so far: a launcher's lines, start failures.
    std::string standardError() const { return _service ? _service->err() : std::string(); }

    // The service's process id; -1 before start().
    pid_t pid() const { return _service ? _service->pid() : -1; }
    // The service's exit status, when it ended within `limit`.
    std::optional<int> waitExit(std::chrono::milliseconds limit = 10s);

    const std::string& directory() const { return _dir.path(); }
    std::string log() const;
    size_t logCount(const std::string& text) const;
    // Waits until `text` appears in the log at least `atLeast` times.
    bool waitLog(const std::string& text, size_t atLeast = 1, std::chrono::milliseconds limit = 15s) const;

    // The next message of `type` (and `id` when given) from the service.
    std::optional<terminal_sim::TunnelMessage> waitMessage(uint16_t type, std::optional<uint64_t> id = std::nullopt,
                                                           std::chrono::milliseconds limit = 10s);

private:
    TempDir _dir;
    std::unique_ptr<terminal_sim::TerminalSimulator> _terminal;
    std::unique_ptr<ChildProcess> _service;
    std::vector<std::string> _environment;
    std::string _stateDirectory;
    std::vector<std::string> _launcher;
    int _cashierPort, _listenerPort, _fileTransferPort, _relayPort;
};

// A host connection that the terminal opens through the service to
// 127.0.0.1:port, with the bytes it carries in both directions.
class TerminalConnection {
public:
    // Throws when the service does not report the connection open.
    TerminalConnection(RunningService& service, uint64_t id, int port);

    // As numbered data messages; true when the service took them all.
    bool send(const terminal_sim::Bytes& bytes);
    // Up to `n` bytes from the far end: fewer when it closes or `limit` passes.
    terminal_sim::Bytes receive(size_t n, std::chrono::milliseconds limit = 10s);
    terminal_sim::Bytes receiveUntilClosed(std::chrono::milliseconds limit = 10s) { return receive(SIZE_MAX, limit); }
    // Whether the service has announced the far end's close.
    bool closed() const { return _closed; }

private:
    RunningService& _service;
    const uint64_t _id;
    uint32_t _nextPacket = 0;
    bool _closed = false;
    terminal_sim::Bytes _unread; // received beyond what was asked for
};

// A port nobody listens on right now.
int freePort();

// The kiv_proxy that RunningService starts: KIV_PROXY_BIN of the environment
// when set and not empty (to measure another build), the one built with the
// tests otherwise.
std::string serviceBinary();

// A whole HTTP request as the POS sends it, with `body`: the cashier channel
// then waits for the answer instead of for more of the request.
inline std::string posRequest(const std::string& body)
{
    return "POST /api/1/ecr/transaction HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace kiv_test
