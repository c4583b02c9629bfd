// The addresses the service's TCP listeners are bound to.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/service/RunningService.h"

namespace {

using kiv_test::kNameResolutionPort;
using kiv_test::RunningService;

bool connects(const char* address, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
    close(fd);
    return connected;
}

const char* const kAddresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};

// Each listener on its own address answers there only: a key that fed another
// listener, or none, would show.
TEST(BindAddress, EachListenerListensOnTheAddressOfItsKeyOnly)
{
    RunningService service;
    ASSERT_TRUE(service.start({{"ServerIp", "127.0.0.1"},
                               {"blServerIp", "127.0.0.2"},
                               {"FileTransferServerIp", "127.0.0.3"},
                               {"DnsServerIp", "127.0.0.2"}}))
        << service.log();

    const struct {
        const char* name;
        int port;
        const char* address;
    } listeners[] = {
        {"cashier port", service.cashierPort(), "127.0.0.1"},
        {"local tunnel listener", service.listenerPort(), "127.0.0.2"},
        {"file transfer", service.fileTransferPort(), "127.0.0.3"},
        {"name resolution", kNameResolutionPort, "127.0.0.2"},
    };
    for (const auto& listener : listeners)
        for (const char* address : kAddresses) {
            SCOPED_TRACE(std::string(listener.name) + " on " + address);
            EXPECT_EQ(connects(address, listener.port), std::string(address) == listener.address);
        }
}

// Every port serves this machine: without the keys, and when the file cannot
// be read and the service runs on its defaults, they listen on 127.0.0.1 only.
TEST(BindAddress, WithoutTheKeysOrWithABrokenFileOnlyLoopbackIsListenedOn)
{
    RunningService withoutKeys;
    ASSERT_TRUE(withoutKeys.start()) << withoutKeys.log();
    const int usedPorts[] = {withoutKeys.cashierPort(), withoutKeys.listenerPort(), withoutKeys.fileTransferPort(),
                             kNameResolutionPort};
    for (const int port : usedPorts)
        for (const char* address : kAddresses) {
            SCOPED_TRACE(std::string("without the keys: ") + address + ":" + std::to_string(port));
            EXPECT_EQ(connects(address, port), std::string(address) == "127.0.0.1");
        }
    ASSERT_TRUE(withoutKeys.stop(SIGTERM));

    RunningService broken;
    // A line the file's syntax refuses: the whole file is set aside.
    broken.launch({{"[Unclosed", "section"}});
    ASSERT_TRUE(broken.waitLog("[Proxy service] Can't open serial port")) << broken.log();
    const int defaultPorts[] = {10500, 12500, 10115, kNameResolutionPort};
    for (const int port : defaultPorts)
        for (const char* address : kAddresses) {
            SCOPED_TRACE(std::string("broken file: ") + address + ":" + std::to_string(port));
            EXPECT_EQ(connects(address, port), std::string(address) == "127.0.0.1");
        }
}

} // namespace
