#pragma once

// SIGTERM and SIGINT ask the service to stop in order. They are blocked in
// every thread and read from a signalfd by the supervisor, which polls it
// beside its other descriptors: no handler runs at an arbitrary point.
namespace kiv_proxy::stopSignals {

// Blocks both signals in the calling thread, which must start every other
// thread afterwards so that they inherit the mask, and opens the descriptor.
// False, with errno, when it cannot be opened: then the signals stay blocked
// nowhere and end the process as before.
bool catchStopSignals();

// Readable while a stop signal is pending; -1 without catchStopSignals.
int descriptor();

// The pending stop signal taken, or 0 when none is pending.
int take();

} // namespace kiv_proxy::stopSignals
