#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kiv_test {

// A network namespace of its own (`ip netns`), deleted at the end, whose
// loopback device is up and also carries kListenerAddress and kOtherAddress
// (192.0.2.0/24, documentation addresses): a peer at kOtherAddress is
// another machine to a service listening at kListenerAddress, yet no packet
// leaves the namespace's loopback device.
class NetworkNamespace {
public:
    static constexpr const char* kListenerAddress = "192.0.2.1";
    static constexpr const char* kOtherAddress = "192.0.2.2";

    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // False when the namespace could not be made (no `ip`, not root).
    bool ready() const { return _ready; }
    // Runs `work` on a thread inside the namespace and waits for it; the
    // sockets and threads it creates stay there. What it throws is rethrown.
    void run(const std::function<void()>& work) const;
    // A TCP connection made inside the namespace from `source` (a local
    // address) to `destination`:`port`; -1 when it cannot be made.
    int connect(const std::string& source, const std::string& destination, int port) const;

private:
    bool _ip(const std::vector<std::string>& arguments) const;

    std::string _name;
    bool _ready = false;
};

} // namespace kiv_test
