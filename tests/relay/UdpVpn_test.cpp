/*
 * Tests UdpVpn, a TCP relay. Each request frame holds a 2-byte big-endian length L that counts the
 * rest, 12 address bytes (source IPv4 and port, then destination IPv4 and port), one command byte
 * and a payload. Command 1 sends the payload as a UDP datagram to the destination, and command 2
 * sends it as an ICMP echo request. The answer goes back in a frame with the same addresses and
 * command. The fixtures start a relay on a free loopback port and a LoopbackUdpServer as the
 * destination. The tests cover ordering, bad frames, timeouts, the client cap, idle and total
 * limits, local-only peers, ICMP validation over datagram and raw sockets, bind failures and
 * descriptor exhaustion. Each test waits for the relay's client threads to end before finishing.
 */
#include "relay/UdpVpn.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

#include "LibMisc/SocketIo.h"
#include "relay/IcmpExchange.h"
#include "relay/RelayFrame.h"

#include "tests/support/DescriptorShortage.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopbackUdpServer.h"
#include "tests/support/NetworkNamespace.h"

using namespace kiv_proxy;
using namespace std::chrono_literals;

namespace {

using Answer = LoopbackUdpServer::Answer;

const std::vector<uint8_t> kSource = {192, 168, 1, 20, 0x30, 0x39};

// The 12 address bytes of a request to 127.0.0.1:port.
std::vector<uint8_t> addressesTo(uint16_t port)
{
    std::vector<uint8_t> bytes = kSource;
    // The port is written big-endian, so port 5000 becomes 0x13, 0x88.
    bytes.insert(bytes.end(), {127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
    return bytes;
}

// The length is written exactly as given, which lets a test send one that disagrees with the bytes
// that follow.
std::vector<uint8_t> frame(const std::vector<uint8_t>& addresses, uint8_t command, const std::vector<uint8_t>& payload,
                           size_t length)
{
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    bytes.insert(bytes.end(), addresses.begin(), addresses.end());
    bytes.push_back(command);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<uint8_t> request(const std::vector<uint8_t>& addresses, uint8_t command, const std::vector<uint8_t>& payload)
{
    // L counts 12 address bytes, one command byte and the payload. A 3-byte payload gives L = 16
    // and 18 bytes on the wire.
    return frame(addresses, command, payload, 13 + payload.size());
}

// Reads one answer frame; its address bytes and command must be the request's.
std::vector<uint8_t> readAnswer(LoopbackClient& client, const std::vector<uint8_t>& addresses, uint8_t command)
{
    // Fewer than two bytes means the relay closed before answering.
    const auto length = client.receive(2);
    if (length.size() != 2) {
        ADD_FAILURE() << "no answer frame";
        return {};
    }
    // L bytes follow the prefix: the 12 echoed address bytes, the command, then the answer payload
    // that is returned.
    const auto rest = client.receive(static_cast<size_t>(length[0] << 8 | length[1]));
    EXPECT_GE(rest.size(), 13u);
    EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.begin() + 12), addresses);
    EXPECT_EQ(rest[12], command);
    return std::vector<uint8_t>(rest.begin() + 13, rest.end());
}

// The Internet checksum (RFC 1071). It sums big-endian 16-bit words, pads an odd last byte with
// zero, folds the carries back into 16 bits and complements the result.
uint16_t internetChecksum(const std::vector<uint8_t>& bytes)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

class UdpVpnTest : public ::testing::Test {
protected:
    // Each test gets a fresh relay on a port chosen by the system. The test stops here if run
    // reports failure.
    void SetUp() override { ASSERT_TRUE(relay.run("127.0.0.1", 0, 1)); }

    // Client threads are detached: a test ends only once they have, so
    // that none logs into a capture that is gone.
    void TearDown() override { EXPECT_TRUE(relay.waitForClients(0, 10s)) << "a client's thread still runs"; }

    std::unique_ptr<LoopbackClient> connect() { return std::make_unique<LoopbackClient>(relay.getPort()); }

    kiv_test::LogCapture log;
    UdpVpn relay;
    // The destination prefixes "r:" to each datagram, so an answer cannot be mistaken for the
    // request coming straight back.
    LoopbackUdpServer echo{[](const std::vector<uint8_t>& datagram) {
        std::vector<uint8_t> answer = {'r', ':'};
        answer.insert(answer.end(), datagram.begin(), datagram.end());
        return Answer(answer);
    }};
};

// Both requests are sent before either answer is read, and the answers must come back in order. An
// empty payload still gets "r:".
TEST_F(UdpVpnTest, AnswersRequestsOnOneConnectionInOrder)
{
    auto client = connect();
    const auto addresses = addressesTo(echo.port());
    client->send(request(addresses, 1, {}));
    client->send(request(addresses, 1, {'x', 'y', 'z'}));
    EXPECT_EQ(readAnswer(*client, addresses, 1), (std::vector<uint8_t>{'r', ':'}));
    EXPECT_EQ(readAnswer(*client, addresses, 1), (std::vector<uint8_t>{'r', ':', 'x', 'y', 'z'}));
}

// L = 12 leaves no room for the command byte. Command 3 is unknown. Both cases close the
// connection without an answer.
TEST_F(UdpVpnTest, ClosesWithoutAnswerOnAShortLengthOrAnUnknownCommand)
{
    const auto addresses = addressesTo(echo.port());
    for (const auto& bad : {frame(addresses, 1, {'a'}, 12), request(addresses, 3, {'a'})}) {
        auto client = connect();
        client->send(bad);
        EXPECT_TRUE(client->receiveUntilClosed().empty());
        EXPECT_TRUE(client->peerClosed());
    }
    EXPECT_EQ(log.count(spdlog::level::warn, "[UdpVpn]: CMD 3"), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "[UpdVpn]: request type [!] unknown from 192.168.1.20: 12345 : to "
                                             "127.0.0.1 : " + std::to_string(echo.port())),
              1u);
}

// This destination never replies, so the relay's UDP receive times out. The client is then closed
// unanswered and the timeout is logged as an error.
TEST_F(UdpVpnTest, ADestinationThatDoesNotAnswerClosesTheConnection)
{
    LoopbackUdpServer silent([](const std::vector<uint8_t>&) { return Answer(); });
    auto client = connect();
    client->send(request(addressesTo(silent.port()), 1, {'?'}));
    EXPECT_TRUE(client->receiveUntilClosed().empty());
    EXPECT_TRUE(client->peerClosed());
    EXPECT_TRUE(log.waitFor(spdlog::level::err, "[UdpVpn]: handle_client error: UDP recv timeout"));
}

// The first client gets its answer and then disconnects. The relay logs the end of file while
// waiting for the next length prefix, and a new client is still served, so only that one thread
// ended.
TEST_F(UdpVpnTest, AClientLeavingBetweenRequestsEndsOnlyItsOwnThread)
{
    const auto addresses = addressesTo(echo.port());
    auto leaving = connect();
    leaving->send(request(addresses, 1, {'1'}));
    readAnswer(*leaving, addresses, 1);
    leaving.reset();
    EXPECT_TRUE(log.waitFor(spdlog::level::err, "UdpVpn: Catch Handler to exception EOF while reading"));
    EXPECT_TRUE(log.waitFor(spdlog::level::err, "[UdpVpn]: [!] handle_client. Error to recv lenbuffer"));

    auto next = connect();
    next->send(request(addresses, 1, {'2'}));
    EXPECT_EQ(readAnswer(*next, addresses, 1), (std::vector<uint8_t>{'r', ':', '2'}));
}

TEST_F(UdpVpnTest, IcmpEchoReturnsTheReplyWithoutItsIpv4Header)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "raw ICMP sockets need root";
    std::vector<uint8_t> echoRequest = {8, 0, 0, 0, 0x4B, 0x49, 0x00, 0x01, 'p', 'i', 'n', 'g'};
    const uint16_t checksum = internetChecksum(echoRequest);
    echoRequest[2] = static_cast<uint8_t>(checksum >> 8);
    echoRequest[3] = static_cast<uint8_t>(checksum);

    auto client = connect();
    const auto addresses = addressesTo(0);
    client->send(request(addresses, 2, echoRequest));
    const auto reply = readAnswer(*client, addresses, 2);
    ASSERT_EQ(reply.size(), echoRequest.size()) << "no IPv4 header in front";
    EXPECT_EQ(reply[0], 0) << "an echo reply, not the request coming back";
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 4, reply.end()),
              std::vector<uint8_t>(echoRequest.begin() + 4, echoRequest.end()));
}

// The cap is filled with held connections, and the next one is closed at once with a warning.
// After one held client leaves, waitForClients waits until the relay has counted the departure,
// and only then may a new client be served.
TEST_F(UdpVpnTest, AClientBeyondTheCapIsClosedAtOnceUntilASlotIsFree)
{
    const auto addresses = addressesTo(echo.port());
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (size_t i = 0; i < UdpVpn::kMaxClients; ++i)
        held.push_back(connect());
    // Accepted in order: by the time this one comes, all of the above count.
    LoopbackClient beyond(relay.getPort());
    EXPECT_TRUE(beyond.receiveUntilClosed(2s).empty());
    EXPECT_TRUE(beyond.peerClosed());
    EXPECT_TRUE(log.waitFor(spdlog::level::warn, "[UdpVpn]: refused connection from 127.0.0.1: 64 clients already"));

    held.pop_back();
    ASSERT_TRUE(relay.waitForClients(UdpVpn::kMaxClients - 1, 5s));
    auto next = connect();
    next->send(request(addresses, 1, {'+'}));
    EXPECT_EQ(readAnswer(*next, addresses, 1), (std::vector<uint8_t>{'r', ':', '+'}));
}

// With an idle time of 200 ms, a client that never sends is closed well within 5 s. The disconnect
// log names its local port, and its thread must have ended.
TEST(UdpVpnIdle, AClientThatSendsNothingIsClosedAfterTheIdleTime)
{
    kiv_test::LogCapture log;
    RelayLimits limits;
    limits.idle = 200ms;
    UdpVpn relay(limits);
    ASSERT_TRUE(relay.run("127.0.0.1", 0, 1));
    LoopbackClient client(relay.getPort());
    EXPECT_TRUE(client.receiveUntilClosed(5s).empty());
    EXPECT_TRUE(client.peerClosed());
    EXPECT_TRUE(log.waitFor(spdlog::level::info,
                            "[UdpVpn]: Client disconnected 127.0.0.1: " + std::to_string(client.localPort())));
    EXPECT_TRUE(relay.waitForClients(0, 5s));
}

// A client that began a request and then sends nothing, and one that
// trickles bytes, each end their connection; meanwhile another client is served.
TEST(UdpVpnLimits, ATricklingClientIsClosedWhileAnotherIsServed)
{
    // Request idle is 1 s and the total connection time is 3 s, both well under the idle time of
    // 10 s. A stalled request therefore ends on the request limits, not on idleness.
    kiv_test::LogCapture log;
    RelayLimits limits;
    limits.idle = 10s;
    limits.requestIdle = 1s;
    limits.total = 3s;
    UdpVpn relay(limits);
    ASSERT_TRUE(relay.run("127.0.0.1", 0, 1));
    LoopbackUdpServer echo([](const std::vector<uint8_t>& datagram) { return Answer(datagram); });
    const auto addresses = addressesTo(echo.port());

    const struct {
        std::chrono::milliseconds gap; // between two bytes; 0: one byte, then nothing
        std::string reason;
    } cases[] = {
        {0ms, "request stalled"},
        {50ms, "connection time limit reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        LoopbackClient trickling(relay.getPort());
        // A request that never completes: L is the largest there is.
        trickling.send(std::vector<uint8_t>{0xFF});

        // A second client is served while the trickling one is still open, which shows a stuck
        // client blocks no other.
        LoopbackClient other(relay.getPort());
        other.send(request(addresses, 1, {'o', 'k'}));
        EXPECT_EQ(readAnswer(other, addresses, 1), (std::vector<uint8_t>{'o', 'k'}));

        // A first length byte of 0xFF makes L at least 0xFF00, so the 400 single bytes this loop
        // can send never finish the request. The 0 ms case just waits up to 10 s for the close
        // (request stalled after 1 s). The 50 ms case keeps the request moving until the 3 s total
        // limit ends it.
        for (int sent = 1; sent < 400 && !trickling.peerClosed(); ++sent) {
            if (c.gap == 0ms) {
                trickling.receiveUntilClosed(10s);
                break;
            }
            // The next byte is sent only after a quiet gap with the connection still open.
            if (trickling.receiveSome(c.gap).empty() && !trickling.peerClosed())
                trickling.send(std::vector<uint8_t>{0xFF});
        }
        EXPECT_TRUE(trickling.peerClosed());
        EXPECT_TRUE(log.waitFor(spdlog::level::err, "UdpVpn: Catch Handler to exception " + c.reason));
        const std::string otherPort = std::to_string(other.localPort());
        other.close();
        // The other client's own disconnect must be logged with its port before the next case
        // starts.
        EXPECT_TRUE(log.waitFor(spdlog::level::info, "[UdpVpn]: Client disconnected 127.0.0.1: " + otherPort));
    }
    EXPECT_TRUE(relay.waitForClients(0, 5s));
}

// Inside a namespace of the test's own: 192.0.2.2 is another machine to a
// relay listening on all addresses and reached at 192.0.2.1.
TEST(UdpVpnPeers, OnlyPeersOnThisMachineAreServed)
{
    using Net = kiv_test::NetworkNamespace;
    const Net net;
    if (!net.ready())
        GTEST_SKIP() << "cannot make a network namespace";
    kiv_test::LogCapture log;
    UdpVpn relay;
    std::unique_ptr<LoopbackUdpServer> echo;
    net.run([&] {
        relay.run("0.0.0.0", 0, 1);
        echo = std::make_unique<LoopbackUdpServer>([](const std::vector<uint8_t>& datagram) { return Answer(datagram); });
    });
    ASSERT_GT(relay.getPort(), 0);

    const struct {
        std::string source;
        std::string destination;
        bool served;
    } cases[] = {
        {Net::kOtherAddress, Net::kListenerAddress, false},
        {Net::kListenerAddress, Net::kListenerAddress, true}, // the machine's own address
        {"127.0.0.1", "127.0.0.1", true},
    };
    // The echo server returns each datagram unchanged, so a served client gets back "ok".
    const auto addresses = addressesTo(echo->port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const int descriptor = net.connect(c.source, c.destination, relay.getPort());
        ASSERT_GE(descriptor, 0);
        auto client = LoopbackClient::adopt(descriptor);
        const std::string port = std::to_string(client.localPort());
        if (c.served) {
            client.send(request(addresses, 1, {'o', 'k'}));
            EXPECT_EQ(readAnswer(client, addresses, 1), (std::vector<uint8_t>{'o', 'k'}));
            client.close();
            // The disconnect line carries the client's real source address, which differs between
            // the two served cases.
            EXPECT_TRUE(log.waitFor(spdlog::level::info, "[UdpVpn]: Client disconnected " + c.source + ": " + port));
        } else {
            EXPECT_TRUE(client.receiveUntilClosed(2s).empty());
            EXPECT_TRUE(client.peerClosed());
        }
    }
    // Only the peer at the other address is refused, and it is logged once.
    EXPECT_EQ(log.count(spdlog::level::warn, "[UdpVpn]: refused connection from 192.0.2.2: not a local peer"), 1u);
    EXPECT_EQ(log.countContaining("refused connection"), 1u);
    EXPECT_TRUE(relay.waitForClients(0, 5s));
}

// ICMP inside a namespace of the test's own, once over each kind of socket:
// ping_group_range decides whether this process may open a datagram one.
struct IcmpPath {
    const char* name;
    // The value written to ping_group_range before the relay opens its ICMP socket.
    const char* pingGroupRange;
    // The kind of ICMP socket that this range must lead openIcmpSocket to open.
    IcmpSocketKind kind;
};

// Lets googletest print the parameter by its name in failure messages.
void PrintTo(const IcmpPath& path, std::ostream* out) { *out << path.name; }

class UdpVpnIcmp : public ::testing::TestWithParam<IcmpPath> {
protected:
    using Net = kiv_test::NetworkNamespace;

    void SetUp() override
    {
        if (!net.ready())
            GTEST_SKIP() << "cannot make a network namespace";
        // "0 2147483647" lets every group open datagram ICMP sockets. "1 0" is an empty range, so
        // only a raw socket is possible.
        setSysctl("ping_group_range", GetParam().pingGroupRange);
        IcmpSocket opened;
        net.run([&] { opened = openIcmpSocket(); });
        // The probe socket is only checked and then closed. It confirms the sysctl led to the
        // expected kind before the relay opens its own socket the same way.
        const UniqueDescriptor probe(opened.descriptor);
        ASSERT_GE(probe.get(), 0) << "no ICMP socket at all";
        ASSERT_EQ(opened.kind, GetParam().kind);
        // The relay is started inside the namespace so it uses the namespace's ICMP setting and
        // addresses.
        net.run([&] { relay.run("127.0.0.1", 0, 2); });
        ASSERT_GT(relay.getPort(), 0);
    }

    // As UdpVpnTest's.
    void TearDown() override { EXPECT_TRUE(relay.waitForClients(0, 10s)) << "a client's thread still runs"; }

    void setSysctl(const std::string& name, const std::string& value)
    {
        // The write runs inside the namespace, so it changes only the namespace's copy. Closing
        // flushes the stream, and the state check after close makes a failed write throw.
        net.run([&] {
            std::ofstream file("/proc/sys/net/ipv4/" + name);
            file << value << '\n';
            file.close();
            if (!file)
                throw std::runtime_error("cannot set " + name);
        });
    }

    LoopbackClient connect()
    {
        return LoopbackClient::adopt(net.connect("127.0.0.1", "127.0.0.1", relay.getPort()));
    }

    // A raw ICMP socket in the namespace, sending from `source` when given.
    int rawSocket(const char* source = nullptr)
    {
        // raw stays -1 if the socket cannot be opened, and the callers assert on that. Binding to
        // a source makes the packets leave from that address.
        int raw = -1;
        net.run([&] { raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
        if (raw >= 0 && source != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, source, &local.sin_addr);
            EXPECT_EQ(bind(raw, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
        }
        return raw;
    }

    kiv_test::LogCapture log;
    Net net;
    UdpVpn relay;
};

struct SeenPacket {
    in_addr source{};
    std::vector<uint8_t> icmp;
};

// The next ICMP packet a raw socket sees, within 5 s.
std::optional<SeenPacket> nextPacket(int raw)
{
    // Returns nothing after 5 s without input or on a failed read. A raw socket receives the IPv4
    // header, which is stripped so that only the ICMP message is kept.
    if (waitForEvents(raw, POLLIN, 5s) != WaitResult::Ready)
        return std::nullopt;
    uint8_t packet[4096];
    sockaddr_in source{};
    socklen_t length = sizeof(source);
    const ssize_t received = recvfrom(raw, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (received < 0)
        return std::nullopt;
    return SeenPacket{source.sin_addr, stripIpv4Header(packet, static_cast<size_t>(received))};
}

// Builds an 8-byte ICMP header (type, code 0, checksum, identifier and sequence big-endian)
// followed by the data. The checksum is computed while its two bytes are still zero, so the
// finished message checks out.
std::vector<uint8_t> echoMessage(uint8_t type, uint16_t identifier, uint16_t sequence, const std::string& data)
{
    std::vector<uint8_t> message(8 + data.size());
    message[0] = type;
    message[4] = static_cast<uint8_t>(identifier >> 8);
    message[5] = static_cast<uint8_t>(identifier);
    message[6] = static_cast<uint8_t>(sequence >> 8);
    message[7] = static_cast<uint8_t>(sequence);
    std::copy(data.begin(), data.end(), message.begin() + 8);
    const uint16_t checksum = icmpChecksum(message.data(), message.size());
    message[2] = static_cast<uint8_t>(checksum >> 8);
    message[3] = static_cast<uint8_t>(checksum);
    return message;
}

uint16_t fieldAt(const std::vector<uint8_t>& bytes, size_t offset)
{
    // at() makes a short message throw instead of reading past its end.
    return static_cast<uint16_t>(bytes.at(offset) << 8 | bytes.at(offset + 1));
}

// The 12 address bytes of a request to the namespace's other address.
const std::vector<uint8_t> kToListener = {192, 168, 1, 20, 0x30, 0x39, 192, 0, 2, 1, 0, 0};

// The test plays the pinged host (the kernel's own replies are off): before
// the right reply come one with another identifier, one with another
// sequence, and one with both right but from another address.
TEST_P(UdpVpnIcmp, OnlyTheReplyToItsOwnRequestIsDelivered)
{
    // With the kernel's own echo replies off, every reply the relay sees comes from this test.
    setSysctl("icmp_echo_ignore_all", "1");
    const UniqueDescriptor host(rawSocket());
    const UniqueDescriptor otherHost(rawSocket(Net::kOtherAddress));
    ASSERT_GE(host.get(), 0);
    ASSERT_GE(otherHost.get(), 0);

    auto client = connect();
    // The client's checksum is left wrong: the relay computes its own.
    std::vector<uint8_t> clientRequest = echoMessage(8, 0x1234, 7, "hello");
    // Flipping the checksum's high byte makes it wrong. The relay must still send a correct one.
    clientRequest[2] ^= 0xFF;
    client.send(request(kToListener, 2, clientRequest));

    // Other ICMP packets seen by the raw socket are skipped until the first echo request arrives.
    // The loop also stops on a timeout or an empty packet.
    std::optional<SeenPacket> sent;
    do
        sent = nextPacket(host.get());
    while (sent && !sent->icmp.empty() && sent->icmp[0] != 8);
    ASSERT_TRUE(sent) << "no echo request reached the host";
    // The checksum over a whole message with a correct checksum field comes to 0.
    EXPECT_EQ(icmpChecksum(sent->icmp.data(), sent->icmp.size()), 0) << "sent with a wrong checksum";
    EXPECT_EQ(std::vector<uint8_t>(sent->icmp.begin() + 8, sent->icmp.end()),
              (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    // The identifier and sequence are read from the packet on the wire rather than assumed to be
    // 0x1234 and 7. The decoy replies are built from these values.
    const uint16_t identifier = fieldAt(sent->icmp, 4);
    const uint16_t sequence = fieldAt(sent->icmp, 6);

    sockaddr_in relayAddress{};
    relayAddress.sin_family = AF_INET;
    relayAddress.sin_addr = sent->source;
    const auto reply = [&](int from, uint16_t id, uint16_t seq, const std::string& data) {
        const auto message = echoMessage(0, id, seq, data);
        EXPECT_EQ(sendto(from, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&relayAddress),
                         sizeof(relayAddress)),
                  static_cast<ssize_t>(message.size()));
    };
    // The first three replies each fail one match: identifier, sequence or sending address. Only
    // the fourth may reach the client.
    reply(host.get(), static_cast<uint16_t>(identifier + 1), sequence, "other identifier");
    reply(host.get(), identifier, static_cast<uint16_t>(sequence + 1), "other sequence");
    reply(otherHost.get(), identifier, sequence, "other host");
    reply(host.get(), identifier, sequence, "hello");

    const auto answer = readAnswer(client, kToListener, 2);
    // The client gets its own identifier 0x1234 and sequence 7 back, with a checksum computed for
    // them, whatever values went out on the wire.
    EXPECT_EQ(answer, echoMessage(0, 0x1234, 7, "hello")) << "the reply as the client's own request would get it";
}

TEST_P(UdpVpnIcmp, SendsNothingButAnEchoRequestOfItsOwnMaking)
{
    const UniqueDescriptor observer(rawSocket());
    ASSERT_GE(observer.get(), 0);
    // A 20-byte timestamp request (type 13). It is well formed, but it is not an echo request.
    const std::vector<uint8_t> timestamp = {13, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // One data byte more than kMaxEchoData allows.
    std::vector<uint8_t> tooLong = echoMessage(8, 1, 1, std::string(kMaxEchoData + 1, 'x'));
    const struct {
        std::vector<uint8_t> message;
        std::string reason;
    } cases[] = {
        {{}, "shorter than an ICMP header"},
        {{8, 0, 0, 0, 0, 1, 0}, "shorter than an ICMP header"},
        {echoMessage(0, 1, 1, "reply"), "type 0 code 0 is not an echo request"},
        {timestamp, "type 13 code 0 is not an echo request"},
        {{8, 1, 0, 0, 0, 1, 0, 1}, "type 8 code 1 is not an echo request"},
        {{3, 3, 0, 0, 0, 0, 0, 0, 0x45, 0, 0, 28}, "type 3 code 3 is not an echo request"},
        {tooLong, "more than " + std::to_string(kMaxEchoData) + " bytes of echo data"},
    };
    // Each refused message closes its connection unanswered and logs its reason.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto client = connect();
        client.send(request(kToListener, 2, c.message));
        EXPECT_TRUE(client.receiveUntilClosed(5s).empty());
        EXPECT_TRUE(client.peerClosed());
        EXPECT_TRUE(log.waitFor(spdlog::level::err, "[UdpVpn]: handle_client error: ICMP request refused: " + c.reason));
    }

    // The first packet the namespace carries is the one echo request that is to go.
    auto client = connect();
    client.send(request(kToListener, 2, echoMessage(8, 2, 2, "good")));
    // Kernel replies are not switched off in this test, so the good request is answered with its
    // identifier 2, sequence 2 and data.
    EXPECT_EQ(readAnswer(client, kToListener, 2), echoMessage(0, 2, 2, "good"));
    // The observer's first packet being this echo request shows that none of the refused messages
    // reached the network.
    const auto first = nextPacket(observer.get());
    ASSERT_TRUE(first);
    ASSERT_GE(first->icmp.size(), 8u);
    EXPECT_EQ(first->icmp[0], 8);
    EXPECT_EQ(std::string(first->icmp.begin() + 8, first->icmp.end()), "good");
}

// Runs both ICMP tests once per socket kind. The name generator labels each instance Datagram or
// Raw.
INSTANTIATE_TEST_SUITE_P(Sockets, UdpVpnIcmp,
                         ::testing::Values(IcmpPath{"Datagram", "0 2147483647", IcmpSocketKind::Datagram},
                                           IcmpPath{"Raw", "1 0", IcmpSocketKind::Raw}),
                         [](const ::testing::TestParamInfo<IcmpPath>& info) { return std::string(info.param.name); });

TEST_F(UdpVpnTest, AListenerThatCannotBeSetUpEndsOnlyThatRelay)
{
    UdpVpn second;
    // The fixture's relay holds this port, so bind fails. run returns false and the port reads -1.
    EXPECT_FALSE(second.run("127.0.0.1", relay.getPort(), 1));
    EXPECT_EQ(second.getPort(), -1);
    EXPECT_EQ(log.count(spdlog::level::critical, "[UdpVpn]: Throw exception. Reason: bind"), 1u);

    UdpVpn badAddress;
    // Text that inet_pton cannot parse is reported with the bind host in a critical line.
    EXPECT_FALSE(badAddress.run("not an address", 0, 1));
    EXPECT_EQ(log.count(spdlog::level::critical,
                        "[UdpVpn]: Relay not started: [UdpVpn]: inet_pton failed for bind host not an address"),
              1u);

    // Both failed relays leave the fixture's relay serving.
    auto client = connect();
    const auto addresses = addressesTo(echo.port());
    client->send(request(addresses, 1, {'!'}));
    EXPECT_EQ(readAnswer(*client, addresses, 1), (std::vector<uint8_t>{'r', ':', '!'}));
}

} // namespace

TEST_F(UdpVpnTest, RunningOutOfDescriptorsHoldsConnectionsBackWithoutEndingTheRelay)
{
#ifdef KIV_SANITIZED
    // Under sanitizers the test is skipped, as the message gives.
    GTEST_SKIP() << "the sanitizers' checks open descriptors of their own and fail without them";
#endif
    // The client socket is opened before the shortage is taken, so it exists while no descriptor
    // is free.
    const int waiting = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(waiting, 0);
    kiv_test::DescriptorShortage shortage(waiting);
    ASSERT_TRUE(shortage.held());
    // The connect is expected to complete even though the relay's accept fails with EMFILE at this
    // point. The relay logs that failure with its port and keeps listening.
    const bool connected = kiv_test::connectToLoopback(waiting, relay.getPort());
    const bool refused = log.waitFor(spdlog::level::warn, "[UdpVpn]: accept() failed: Too many open files (port " +
                                                              std::to_string(relay.getPort()) + ")");
    // The shortage is released before the assertions, so a failed assertion does not leave
    // descriptors held.
    shortage.release();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(refused);

    // After the release the same connection is accepted and answered, so the relay was held back
    // but did not stop.
    auto client = LoopbackClient::adopt(waiting);
    const auto addresses = addressesTo(echo.port());
    client.send(request(addresses, 1, {'!'}));
    EXPECT_EQ(readAnswer(client, addresses, 1), (std::vector<uint8_t>{'r', ':', '!'}));
}
