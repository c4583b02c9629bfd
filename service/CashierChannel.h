#pragma once

#include <netinet/in.h>

#include "LibMisc/AcceptLoop.h"

// Handler of the cashier port's accept loop: one POS connection is served at
// a time, its bytes go to the terminal as PMT_EVENT_DATA messages. `fd` is
// non-blocking (the loop accepts with Clients::NonBlocking).
void eventSocketOnAccept(int fd, const sockaddr_in& peer);

// Starts accepting on the opened cashier port: each POS connection is served
// by eventSocketOnAccept on the thread that accepted it, at most 16 at once;
// more are closed at once. std::system_error when no thread can be started.
void startCashierChannel(kiv_proxy::AcceptLoop& cashierPort);

// The stop: from now on a new POS connection is closed at once, before any
// of it reaches the terminal, and none waiting takes up an operation; the
// one in process goes on.
void refuseNewOperations();
bool operationInProcess();
// Readable (an eventfd) once an operation ended after refuseNewOperations.
int operationEndedFd();

// Seconds a POS connection has to send the first byte of its request (30
// for a value outside 1-600); set before the cashier port accepts.
void setCashierRequestTimeout(int seconds);
// Seconds a POS connection may pause within a request it has begun (5 for
// a value outside 1-60); set before the cashier port accepts.
void setCashierChunkTimeout(int seconds);
