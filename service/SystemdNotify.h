#pragma once

#include <chrono>

// Messages to systemd when it started the service as Type=notify, through
// libsystemd's sd_notify. Without NOTIFY_SOCKET in the environment every call
// returns at once and libsystemd is not even loaded.
namespace kiv_proxy::systemd {

bool notifying();

// The watchdog interval systemd asks for; zero when it asks for none.
std::chrono::microseconds watchdogInterval();

// READY=1: the listeners accept and the supervisor watches for the terminal.
void notifyReady();
// WATCHDOG=1.
void notifyWatchdog();
// STOPPING=1: the stop has begun.
void notifyStopping();
// STATUS= with describeLine of the line now, when it differs from the last one.
void reportLineState();

} // namespace kiv_proxy::systemd
