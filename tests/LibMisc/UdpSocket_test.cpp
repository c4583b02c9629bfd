/*
 * Tests UdpSocket::transaction against LoopbackUdpServer instances on 127.0.0.1. Each server
 * passes the request, and optionally the sender's address, to a handler and sends back the Answer
 * that handler returns. A default-constructed Answer is used where no reply is wanted. The cases
 * cover an echo, ignoring a datagram from another port, the error raised when the destination port
 * is closed, cutting answers to 4096 bytes, a timeout of a fraction of a second, and rejecting
 * addresses that are not dotted IPv4. A global environment sets up the application log in a
 * scratch directory before any test runs.
 */
#include "LibMisc/UdpSocket.h"

#include <gtest/gtest.h>
#include <stdexcept>

#include "logging/Logger.h"
#include "tests/support/TempDir.h"
#include "tests/support/LoopbackUdpServer.h"

using namespace kiv_proxy;
using namespace std::chrono_literals;

namespace {

using Answer = LoopbackUdpServer::Answer;

// Each transaction is logged: the application log must exist (quiet, in a scratch directory).
class ApplicationLog : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The slash is appended because the stored path ends in one. Level off keeps the test
        // output free of log lines.
        logger::Log::setLogDirectoryPath(_directory.path() + "/");
        logger::Log::Init(false, spdlog::level::off);
    }

private:
    // The environment lives until the test program ends, so the scratch directory stays in place
    // for every test.
    TempDir _directory;
};
::testing::Environment* const kApplicationLog = ::testing::AddGlobalTestEnvironment(new ApplicationLog);

TEST(UdpSocket, ReturnsTheAnswerDatagram)
{
    LoopbackUdpServer echo([](const std::vector<uint8_t>& request) { return Answer(request); });
    UdpSocket udp;
    const std::vector<uint8_t> request = {'p', 'i', 'n', 'g', 0, 0xFF};
    EXPECT_EQ(udp.transaction("127.0.0.1", echo.port(), request.data(), request.size()), request);
}

// A datagram from another port of the same host comes first; only the
// destination's own answer is taken.
TEST(UdpSocket, TakesTheAnswerOfTheDestinationOnly)
{
    // A second socket on the same host. The server's handler uses it to send "forged" to the
    // client before the real answer goes out, so the wrong datagram arrives first.
    const int impostor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(impostor, 0);
    LoopbackUdpServer server(LoopbackUdpServer::PeerAnswer([&](const std::vector<uint8_t>&, const sockaddr_in& peer) {
        const char forged[] = "forged";
        // sizeof(forged) - 1 leaves out the terminating NUL, which makes the datagram 6 bytes.
        EXPECT_EQ(sendto(impostor, forged, sizeof(forged) - 1, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)),
                  6);
        return Answer(std::vector<uint8_t>{'r', 'i', 'g', 'h', 't'});
    }));
    UdpSocket udp;
    const uint8_t request = 1;
    EXPECT_EQ(udp.transaction("127.0.0.1", server.port(), &request, 1), (std::vector<uint8_t>{'r', 'i', 'g', 'h', 't'}));
    close(impostor);
}

TEST(UdpSocket, AnUnreachablePortEndsTheWaitAtOnce)
{
    // A port nobody listens on: bound, then closed.
    int port = 0;
    {
        // The server is bound and then destroyed inside this scope, which leaves a loopback port
        // that nobody is listening on.
        LoopbackUdpServer gone([](const std::vector<uint8_t>&) { return Answer(); });
        port = gone.port();
    }
    UdpSocket udp;
    // The 30 s timeout makes the test slow if the closed port is not detected. The expected error
    // must come from the port being unreachable, not from the timeout.
    udp.setTimeout(30);
    const uint8_t request = 1;
    try {
        udp.transaction("127.0.0.1", static_cast<unsigned short>(port), &request, 1);
        FAIL() << "nobody listens";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "UDP port unreachable");
    }
}

TEST(UdpSocket, CutsALongAnswerTo4096Bytes)
{
    // 5000 bytes, 904 more than the 4096 that transaction keeps. The index pattern lets the
    // comparison show exactly which bytes were kept.
    std::vector<uint8_t> longAnswer(5000);
    for (size_t i = 0; i < longAnswer.size(); ++i)
        longAnswer[i] = static_cast<uint8_t>(i);
    LoopbackUdpServer server([&](const std::vector<uint8_t>&) { return Answer(longAnswer); });
    UdpSocket udp;
    const uint8_t request = 1;
    const auto answer = udp.transaction("127.0.0.1", server.port(), &request, 1);
    EXPECT_EQ(answer, std::vector<uint8_t>(longAnswer.begin(), longAnswer.begin() + 4096));
}

TEST(UdpSocket, TimesOutAfterTheGivenFractionOfASecond)
{
    LoopbackUdpServer silent([](const std::vector<uint8_t>&) { return Answer(); });
    UdpSocket udp;
    // Half a second. The bounds of 480 ms to 2 s allow slightly early wake-ups and scheduler
    // delay.
    udp.setTimeout(0.5);
    const uint8_t request = 1;
    const auto start = std::chrono::steady_clock::now();
    try {
        udp.transaction("127.0.0.1", silent.port(), &request, 1);
        FAIL() << "nothing answers";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "UDP recv timeout");
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 480ms);
    EXPECT_LT(waited, 2s);
}

TEST(UdpSocket, RefusesAnAddressThatIsNotDottedIpv4)
{
    UdpSocket udp;
    const uint8_t request = 1;
    // Each string fails inet_pton for IPv4: a host name, only three parts, an IPv6 literal, and an
    // empty string. Port 9 is never contacted.
    for (const std::string ip : {"localhost", "127.0.0", "::1", ""}) {
        try {
            udp.transaction(ip, 9, &request, 1);
            ADD_FAILURE() << ip;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "inet_pton failed for " + ip);
        }
    }
}

} // namespace
