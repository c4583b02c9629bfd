// A host of the shop's network connecting in a loop: the log grows no faster
// than the README says, however many connections are refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LibMisc/SocketIo.h"
#include "tests/service/RunningService.h"
#include "tests/support/LogFileName.h"
#include "tests/support/NetworkNamespace.h"

namespace {

using Net = kiv_test::NetworkNamespace;
using namespace std::chrono_literals;

// The README's bound: at most 257 refusal lines a minute, each under 200 bytes.
constexpr off_t kMostBytesAMinute = 257 * 200;

off_t fileSize(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

sockaddr_in addressOf(const char* ip, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// Connects from `from` to `to` and waits for the service to close the
// connection; true when it did, unasked, within a second.
bool refused(const sockaddr_in& from, const sockaddr_in& to)
{
    const kiv_proxy::UniqueDescriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    setsockopt(client.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof(yes));
    if (bind(client.get(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
        connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {

        return false;
    }
    pollfd entry{client.get(), POLLIN, 0};
    char byte;
    const bool closed = poll(&entry, 1, 1000) == 1 && recv(client.get(), &byte, 1, 0) <= 0;
    // A reset, so that no closed connection is left waiting on either side.
    const linger abort{1, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    return closed;
}

} // namespace

TEST(RefusalFlood, TenSecondsOfRefusedConnectionsGrowTheLogWithinTheStatedBound)
{
    const Net net;
    if (!net.ready())
        GTEST_SKIP() << "cannot make a network namespace";
    kiv_test::RunningService service;
    const std::string logPath = service.logsDir() + "/" + kiv_test::todaysLogName();
    bool started = false;
    size_t refusals = 0;
    off_t growth = 0;
    // One thread starts the service and floods it: the service ends with the
    // thread that started it.
    net.run([&] {
        started = service.start({{"FileTransferServerIp", "0.0.0.0"}});
        if (!started)
            return;
        const off_t before = fileSize(logPath);
        const sockaddr_in from = addressOf(Net::kOtherAddress, 0);
        const sockaddr_in to = addressOf(Net::kListenerAddress, service.fileTransferPort());
        for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;)
            refusals += refused(from, to) ? 1 : 0;
        growth = fileSize(logPath) - before;
    });
    ASSERT_TRUE(started) << service.log();

    RecordProperty("refusals", static_cast<int>(refusals));
    RecordProperty("log_growth_bytes", static_cast<int>(growth));
    std::cout << refusals << " connections refused in 10 s; the log grew by " << growth << " bytes (bound "
              << kMostBytesAMinute << " a minute)\n";
    EXPECT_GT(refusals, 1000u) << "not a flood";
    EXPECT_LE(growth, kMostBytesAMinute);
    EXPECT_EQ(service.logCount("[File Transfer]: refused connection from 192.0.2.2: not a local peer"), 1u);
}
