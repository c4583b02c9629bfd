// The real kiv_proxy started for a socket unit: systemd-socket-activate holds
// the sockets as systemd does, and execs the service (same process) on the
// first connection to one of them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/service/RunningService.h"
#include "tests/support/LoopbackClient.h"

namespace {

using namespace kiv_test;
using namespace terminal_sim;

const char* const kActivator = "/usr/bin/systemd-socket-activate";

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool isInet(const std::string& address) { return address.rfind("127.", 0) == 0; }

// A socket of `type` connected to ADDRESS:PORT.
int connectTo(const std::string& address, int type)
{
    const size_t colon = address.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
    const int descriptor = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (descriptor < 0 || connect(descriptor, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        if (descriptor >= 0)
            close(descriptor);
        throw std::runtime_error("cannot connect to " + address);
    }
    return descriptor;
}

// A sale through `pos`: the terminal gets the request, the POS its answer.
void expectSale(RunningService& service, LoopbackClient& pos, const std::string& body)
{
    const std::string request = posRequest(body);
    pos.send(request);
    const auto forwarded = service.terminal().waitMessage(
        [&](const TunnelMessage& m) { return m.type == Proxy::PMT_EVENT_DATA && m.payload == bytesOf(request); }, 10s);
    ASSERT_TRUE(forwarded) << service.log();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_TRUE(service.terminal().send(dataMessage(Proxy::PMT_EVENT_DATA, forwarded->connectionId, bytesOf(answer))));
    EXPECT_EQ(textOf(pos.receive(answer.size())), answer);
}

// The service takes the socket that is exactly its configured cashier port,
// and no other: one that disagrees with ServerIp and ServerPort is logged and
// closed, and the service binds the port itself. A connection made to the
// held cashier socket before the service ran is served by it.
TEST(SocketActivation, TheCashierPortIsTakenFromSystemdOnlyWhenItMatches)
{
    ASSERT_EQ(access(kActivator, X_OK), 0) << kActivator << " (package systemd) is missing";
    struct Case {
        const char* name;
        bool datagram;
        // Where the sockets are held (CASHIER and OTHER: ports; DIR: the service's directory).
        std::vector<std::string> held;
        // The ones not used, as the log describes them.
        std::vector<std::string> notUsed;
    };
    const Case cases[] = {
        {"the cashier port", false, {"127.0.0.1:CASHIER"}, {}},
        {"beside others", false, {"127.0.0.1:OTHER", "DIR/held", "127.0.0.1:CASHIER"},
         {"127.0.0.1:OTHER", "DIR/held (Unix)"}},
        {"another port", false, {"127.0.0.1:OTHER"}, {"127.0.0.1:OTHER"}},
        {"another address", false, {"127.0.0.2:CASHIER"}, {"127.0.0.2:CASHIER"}},
        {"datagrams", true, {"127.0.0.1:CASHIER"}, {"127.0.0.1:CASHIER (UDP)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningService service;
        const std::string cashier = "127.0.0.1:" + std::to_string(service.cashierPort());
        const std::string other = std::to_string(freePort());
        const auto fill = [&](const std::string& text) {
            return replaced(replaced(replaced(text, "CASHIER", std::to_string(service.cashierPort())), "OTHER", other),
                            "DIR", service.directory());
        };
        std::vector<std::string> launcher = {kActivator};
        if (c.datagram)
            launcher.emplace_back("--datagram");
        for (const std::string& held : c.held)
            launcher.push_back("--listen=" + fill(held));
        service.setLauncher(launcher);
        service.launch();
        const auto listening = [&] {
            const std::string said = service.standardError();
            size_t count = 0;
            for (auto at = said.find("Listening on "); at != std::string::npos; at = said.find("Listening on ", at + 1))
                ++count;
            return count == c.held.size();
        };
        ASSERT_TRUE(waitFor(listening)) << service.standardError();

        // The first connection starts the service; each is made before it runs.
        std::vector<std::pair<std::string, LoopbackClient>> early;
        for (const std::string& held : c.held) {
            const std::string address = fill(held);
            if (!isInet(address))
                continue;
            if (c.datagram) {
                const int datagrams = connectTo(address, SOCK_DGRAM);
                EXPECT_EQ(send(datagrams, "x", 1, 0), 1);
                close(datagrams);
            } else {
                early.emplace_back(address, LoopbackClient::adopt(connectTo(address, SOCK_STREAM)));
            }
        }
        // They send once the line is open: a request that comes before fails at
        // once, as one without a terminal does.
        ASSERT_TRUE(service.waitLog("[SerialPort] Data reading...")) << service.standardError() << service.log();

        const bool taken = c.notUsed.size() < c.held.size();
        EXPECT_EQ(service.logCount("[Proxy service] Cashier port " + cashier + " taken from systemd\n"),
                  taken ? 1u : 0u)
            << service.log();
        for (const std::string& notUsed : c.notUsed) {
            const std::string line = "[Proxy service] Socket from systemd " + fill(notUsed) +
                                     " does not match the cashier port " + cashier + " (ServerIp, ServerPort): not used\n";
            EXPECT_EQ(service.logCount(line), 1u) << service.log();
        }
        EXPECT_EQ(service.logCount("Socket from systemd"), c.notUsed.size()) << service.log();

        for (auto& [address, pos] : early) {
            SCOPED_TRACE(address);
            if (address == cashier) {
                expectSale(service, pos, c.name);
            } else {
                EXPECT_TRUE(pos.receiveUntilClosed(5s).empty());
                EXPECT_TRUE(pos.peerClosed());
            }
        }
        if (!taken) {
            LoopbackClient pos(service.cashierPort());
            expectSale(service, pos, c.name);
        }
    }
}

// Variables that pass nothing usable are said in the log and change nothing
// else: the service binds its port, and none of its own descriptors, which
// take the numbers of those counted but not passed, is touched.
TEST(SocketActivation, VariablesThatPassNothingUsableLeaveTheStartAsByHand)
{
    struct Case {
        const char* name;
        const char* setUp; // shell commands before the service is exec'd
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"counted, not passed", "exec 3>&- 4>&-; export LISTEN_PID=$$ LISTEN_FDS=2",
         {"[Proxy service] Descriptor 3 from systemd is not open",
          "[Proxy service] Descriptor 4 from systemd is not open"}},
        {"no count", "export LISTEN_PID=$$ LISTEN_FDS=two",
         {"[Proxy service] LISTEN_FDS from systemd is not a count of descriptors: 'two'; none taken"}},
        {"for another process", "exec 3</dev/null; export LISTEN_PID=1 LISTEN_FDS=1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningService service;
        service.setLauncher({"/bin/sh", "-c", std::string(c.setUp) + "; exec \"$@\"", "sh"});
        ASSERT_TRUE(service.start()) << service.standardError() << service.log();
        for (const std::string& line : c.logged)
            EXPECT_EQ(service.logCount(line + "\n"), 1u) << service.log();
        EXPECT_EQ(service.logCount("from systemd"), c.logged.size()) << service.log();
        LoopbackClient pos(service.cashierPort());
        expectSale(service, pos, c.name);
    }
}

} // namespace
