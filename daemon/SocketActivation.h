#pragma once

#include <cstdint>
#include <string>

// The listening sockets systemd passes to a service it starts for a socket
// unit: LISTEN_PID names the process, LISTEN_FDS counts the descriptors,
// which begin at 3. systemd holds the cashier port this way while the
// service is down, so no other program can take it meanwhile.
namespace kiv_proxy::systemd {

// The passed descriptor that is a listening TCP socket bound to exactly
// address:port, close-on-exec, which the caller owns from now on; -1 when
// none is. Every other one is logged and closed. The descriptors are taken,
// and the variables removed, as the process begins; once this process
// forked (a daemon's start), none is its own. Call once, with the log open.
int takeCashierSocket(const std::string& address, uint16_t port);

} // namespace kiv_proxy::systemd
