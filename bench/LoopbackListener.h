#pragma once

namespace kiv_bench {

// True when a socket listens on 127.0.0.1:`port`. Read from the kernel's
// socket table: a probing connection would reach the relay as a sale.
bool listensOnLoopback(int port);

} // namespace kiv_bench
