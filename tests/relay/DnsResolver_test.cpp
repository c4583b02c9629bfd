/*
 * Tests DNSResolver, a TCP service that reads one host name per connection, writes back its dotted
 * IPv4 address or nothing, and then closes. Port 0 lets the system pick a free port, which getPort
 * reports to the LoopbackClient helpers. The tests cover request trimming, the per-request wait,
 * the client limit and its rate-limited warning, serving only peers on the same machine (checked
 * inside a private network namespace), and failure to bind. LogCapture collects the warnings the
 * assertions count.
 */
#include "relay/DnsResolver.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/NetworkNamespace.h"

using namespace std::chrono_literals;

namespace {

// A label longer than 63 bytes: the resolver refuses it without asking any
// name server, so the test stays on this machine.
const std::string kUnresolvable = std::string(70, 'a') + ".test";

// Answers are compared as text, so the raw bytes are copied into a string.
std::string asText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(DnsResolver, AnswersWithTheAddressOrNothingAndCloses)
{
    // Trailing CR, LF, spaces and tabs are stripped, but leading blanks stay part of the name. A
    // request of blanks only, or an unresolvable name, gets an empty answer. The connection is
    // closed in every case.
    DNSResolver resolver("127.0.0.1", 0);
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"localhost\r\n", "127.0.0.1"},
        {"localhost \t", "127.0.0.1"},
        {" localhost", ""}, // leading blanks are part of the name
        {kUnresolvable, ""},
        {" \r\n", ""},
    };
    for (const auto& c : cases) {
        LoopbackClient client(resolver.getPort());
        client.send(c.request);
        EXPECT_EQ(asText(client.receiveUntilClosed()), c.answer) << "request: " << c.request;
        EXPECT_TRUE(client.peerClosed());
    }
}

// With requestWait at 500 ms, a client that sends nothing must not delay a second client, which is
// answered within 2 s. The silent one is closed within 5 s with no data.
TEST(DnsResolver, ASilentClientHoldsUpNoOtherAndIsClosedAfterTheRequestWait)
{
    NameServiceLimits limits;
    limits.requestWait = 500ms;
    DNSResolver resolver("127.0.0.1", 0, limits);
    LoopbackClient silent(resolver.getPort());
    LoopbackClient second(resolver.getPort());
    second.send("localhost");
    EXPECT_EQ(asText(second.receiveUntilClosed(2s)), "127.0.0.1") << "held up by the silent client";

    EXPECT_TRUE(silent.receiveUntilClosed(5s).empty());
    EXPECT_TRUE(silent.peerClosed());
}

// With room for two clients, both extra connections are closed unanswered. Two refusals must
// produce exactly one warning line, which makes the limit per minute visible here.
TEST(DnsResolver, ClientsBeyondTheLimitAreClosedWithOneRefusalLineAMinute)
{
    kiv_test::LogCapture log;
    NameServiceLimits limits;
    limits.clients = 2;
    DNSResolver resolver("127.0.0.1", 0, limits);
    // Accepted in order: the third and fourth find both served.
    LoopbackClient first(resolver.getPort());
    LoopbackClient second(resolver.getPort());
    for (int i = 0; i < 2; ++i) {
        LoopbackClient beyond(resolver.getPort());
        beyond.send("localhost");
        EXPECT_TRUE(beyond.receiveUntilClosed(2s).empty());
        EXPECT_TRUE(beyond.peerClosed());
    }
    EXPECT_EQ(log.count(spdlog::level::warn, "[DNSResolver]: refused connection from 127.0.0.1: 2 clients already"), 1u);
    EXPECT_EQ(log.countContaining("refused connection"), 1u);

    // The second client was accepted earlier and only sends its request now, after the first has
    // left. It is still answered.
    first.close();
    second.send("localhost");
    EXPECT_EQ(asText(second.receiveUntilClosed(2s)), "127.0.0.1");
}

// Inside a namespace of the test's own: 192.0.2.2 is another machine to a
// resolver listening on all addresses and reached at 192.0.2.1.
TEST(DnsResolver, OnlyPeersOnThisMachineAreServed)
{
    using Net = kiv_test::NetworkNamespace;
    const Net net;
    if (!net.ready())
        GTEST_SKIP() << "cannot make a network namespace";
    kiv_test::LogCapture log;
    std::unique_ptr<DNSResolver> resolver;
    net.run([&] { resolver = std::make_unique<DNSResolver>("0.0.0.0", 0); });

    const struct {
        std::string source;
        std::string destination;
        std::string answer;
    } cases[] = {
        {Net::kOtherAddress, Net::kListenerAddress, ""},
        {Net::kListenerAddress, Net::kListenerAddress, "127.0.0.1"}, // the machine's own address
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const int descriptor = net.connect(c.source, c.destination, resolver->getPort());
        ASSERT_GE(descriptor, 0);
        auto client = LoopbackClient::adopt(descriptor);
        client.send(std::string("localhost"));
        EXPECT_EQ(asText(client.receiveUntilClosed(2s)), c.answer);
        EXPECT_TRUE(client.peerClosed());
    }
    // Only the connection from the other address is refused, and it is logged once with that
    // address.
    EXPECT_EQ(log.count(spdlog::level::warn, "[DNSResolver]: refused connection from 192.0.2.2: not a local peer"),
              1u);
    EXPECT_EQ(log.countContaining("refused connection"), 1u);
}

TEST(DnsResolver, APortInUseRaisesTheStartError)
{
    DNSResolver first("127.0.0.1", 0);
    try {
        // The first resolver stays alive inside the try, so its port is still taken. The second
        // constructor must throw std::runtime_error with this exact text.
        DNSResolver second("127.0.0.1", first.getPort());
        FAIL() << "two resolvers on one port";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Can't start DNSResolver");
    }
}

} // namespace
