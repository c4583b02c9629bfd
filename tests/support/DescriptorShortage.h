#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace kiv_test {

// Takes every descriptor the process may still open, under a limit lowered
// to 256, until release() or the end of the scope. Make the sockets the test
// needs meanwhile before it.
class DescriptorShortage {
public:
    explicit DescriptorShortage(int anyDescriptor)
    {
        getrlimit(RLIMIT_NOFILE, &_limit);
        const rlimit lowered{256, _limit.rlim_max};
        _held = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        for (int copy; _held && (copy = dup(anyDescriptor)) >= 0;)
            _taken.push_back(copy);
    }
    ~DescriptorShortage() { release(); }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

    bool held() const { return _held; }
    void release()
    {
        for (const int copy : _taken)
            close(copy);
        _taken.clear();
        if (_held)
            setrlimit(RLIMIT_NOFILE, &_limit);
        _held = false;
    }

private:
    rlimit _limit{};
    std::vector<int> _taken;
    bool _held = false;
};

// Connects `descriptor` to 127.0.0.1:`port`; true when it connected.
inline bool connectToLoopback(int descriptor, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

} // namespace kiv_test
