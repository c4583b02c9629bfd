#pragma once

namespace kiv_bench {

// True once a socket listens on 127.0.0.1:`port`, waiting a few seconds at
// most. Read from the kernel's socket table: a probing connection would reach
// the relay as a sale.
bool waitListeningOnLoopback(int port);

} // namespace kiv_bench
