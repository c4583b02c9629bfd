#pragma once

#include <chrono>

// The stop asked for by SIGTERM or SIGINT (`signal`): tells systemd, refuses
// new POS connections, lets the operation in process end for up to `limit`
// (a second stop signal ends the wait at once), then closes the line and
// waits for its reader. The supervisor's thread runs it, feeding the
// watchdog while it waits.
void stopInOrder(int signal, std::chrono::seconds limit);
