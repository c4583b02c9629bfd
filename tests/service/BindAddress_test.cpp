// The addresses the service's TCP listeners are bound to.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/service/RunningService.h"

namespace {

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
    ASSERT_TRUE(service.start(
        {{"ServerIp", "127.0.0.1"}, {"blServerIp", "127.0.0.2"}, {"FileTransferServerIp", "127.0.0.3"}}))
        << service.log();

    const struct {
        const char* name;
        int port;
        const char* address;
    } listeners[] = {
        {"cashier port", service.cashierPort(), "127.0.0.1"},
        {"local tunnel listener", service.listenerPort(), "127.0.0.2"},
        {"file transfer", service.fileTransferPort(), "127.0.0.3"},
    };
    for (const auto& listener : listeners)
        for (const char* address : kAddresses) {
            SCOPED_TRACE(std::string(listener.name) + " on " + address);
            EXPECT_EQ(connects(address, listener.port), std::string(address) == listener.address);
        }
}

TEST(BindAddress, WithoutTheKeysEveryAddressIsListenedOn)
{
    RunningService service;
    ASSERT_TRUE(service.start()) << service.log();
    for (const int port : {service.cashierPort(), service.listenerPort(), service.fileTransferPort()})
        for (const char* address : kAddresses) {
            SCOPED_TRACE(std::string(address) + ":" + std::to_string(port));
            EXPECT_TRUE(connects(address, port));
        }
}

} // namespace
