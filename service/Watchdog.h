#pragma once

// The systemd watchdog. It is on when systemd asks for it (NOTIFY_SOCKET, and
// WATCHDOG_USEC meant for this process); while it is off nothing pings and
// nothing wakes up for it. All three calls belong to the supervisor.
namespace kiv_proxy::watchdog {

// How long the supervisor may block before its next supervisorAwake, as a
// poll time-out: -1 (without limit) while the watchdog is off.
int supervisorWaitMs();

// Pings systemd every half interval, unless the dispatcher has not come round
// its loop for a whole interval: then systemd restarts the service, as it
// does when the supervisor itself stops calling.
void supervisorAwake();

// How long the dispatcher's read may wait on a quiet line, so that it comes
// round its loop while the terminal says nothing: 0 (without limit) while the
// watchdog is off.
unsigned dispatcherQuietReadMs();

} // namespace kiv_proxy::watchdog
