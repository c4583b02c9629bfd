#pragma once

#include <netinet/in.h>

// Handler of the cashier port's accept loop: one POS connection is served at
// a time, its bytes go to the terminal as PMT_EVENT_DATA messages. A
// connection whose thread cannot be started is closed.
void eventSocketOnAccept(int fd, const sockaddr_in& peer);

// Seconds a POS connection has to send the first byte of its request (30
// for a value outside 1-600); set before the cashier port accepts.
void setCashierRequestTimeout(int seconds);
