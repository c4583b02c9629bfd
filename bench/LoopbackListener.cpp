#include "bench/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/Process.h"

namespace kiv_bench {

namespace {

constexpr auto kListenLimit = std::chrono::seconds(5);

bool listensOnLoopback(int port)
{
    char local[32];
    // Formatted like the table's local address column: the address as a host integer in uppercase
    // hex, then the port as four hex digits.
    std::snprintf(local, sizeof local, "%08X:%04X", htonl(INADDR_LOOPBACK), static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") // listening
            return true;
    }
    return false;
}

} // namespace

bool waitListeningOnLoopback(int port)
{
    return kiv_test::waitFor([port] { return listensOnLoopback(port); }, kListenLimit);
}

} // namespace kiv_bench
