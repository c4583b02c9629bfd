/*
 * Creates a named network namespace with the ip program, runs code inside it and deletes it again.
 * The constructor names the namespace after the test's PID, adds it, brings up its loopback device
 * and puts both addresses on it. _ready becomes true only when every step succeeds, and stays
 * false when no ip program is found. run enters the namespace through its /run/netns file on a new
 * thread, so the caller's thread never changes namespace, and rethrows whatever the work threw.
 * connect creates only the socket inside, then binds and connects from the caller's thread.
 */
#include "tests/support/NetworkNamespace.h"

#include <arpa/inet.h>
#include <exception>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LibMisc/CCode/Execute.h"
#include "LibMisc/SocketIo.h"

namespace kiv_test {

namespace {
const char* ipProgram()
{
    // The first executable path wins; nullptr makes every later _ip call fail.
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0)
            return path;
    return nullptr;
}

sockaddr_in addressOf(const std::string& ip, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    return address;
}
} // namespace

NetworkNamespace::NetworkNamespace() : _name("kivtest" + std::to_string(getpid()))
{
    // If adding fails, _ready stays false and the destructor still attempts the delete.
    if (!_ip({"netns", "add", _name}))
        return;
    _ready = _ip({"-n", _name, "link", "set", "lo", "up"}) &&
             _ip({"-n", _name, "address", "add", std::string(kListenerAddress) + "/24", "dev", "lo"}) &&
             _ip({"-n", _name, "address", "add", std::string(kOtherAddress) + "/24", "dev", "lo"});
}

NetworkNamespace::~NetworkNamespace() { _ip({"netns", "delete", _name}); }

bool NetworkNamespace::_ip(const std::vector<std::string>& arguments) const
{
    const char* program = ipProgram();
    if (program == nullptr)
        return false;
    std::vector<const char*> argv = {program};
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    // The command counts as successful only when execute_wait returns 0.
    return execute_wait("/", argv.data()) == 0;
}

void NetworkNamespace::run(const std::function<void()>& work) const
{
    std::exception_ptr failure;
    // setns changes the namespace of the calling thread only, so a fresh thread keeps the caller
    // outside. Its exception is stored and rethrown after join.
    std::thread([&] {
        try {
            const kiv_proxy::UniqueDescriptor handle(open(("/run/netns/" + _name).c_str(), O_RDONLY | O_CLOEXEC));
            if (handle.get() < 0 || setns(handle.get(), CLONE_NEWNET) != 0)
                throw std::runtime_error("cannot enter network namespace " + _name);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure)
        std::rethrow_exception(failure);
}

int NetworkNamespace::connect(const std::string& source, const std::string& destination, int port) const
{
    int descriptor = -1;
    // A socket stays in the namespace it was created in, so creating it inside is enough; binding
    // and connecting below run on the caller's thread.
    run([&] { descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    kiv_proxy::UniqueDescriptor client(descriptor);
    // Port 0 lets the kernel choose the source port at bind.
    const sockaddr_in from = addressOf(source, 0);
    const sockaddr_in to = addressOf(destination, port);
    if (client.get() < 0 || bind(client.get(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
        return -1;
    return client.release();
}

} // namespace kiv_test
