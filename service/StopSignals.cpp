/*
 * Routes SIGTERM and SIGINT through a signalfd kept in gDescriptor. catchStopSignals opens it and
 * blocks the signals, descriptor exposes it for polling, and take reads one pending signal from
 * it.
 */
#include "service/StopSignals.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kiv_proxy::stopSignals {

namespace {

int gDescriptor = -1;

sigset_t stopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

bool catchStopSignals()
{
    const sigset_t set = stopSet();
    // The descriptor is opened before the signals are blocked, so on failure they keep their
    // default action.
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0)
        return false;
    // pthread_sigmask returns its error instead of setting errno, hence the copy into errno.
    const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (error != 0) {
        ::close(fd);
        errno = error;
        return false;
    }
    gDescriptor = fd;
    return true;
}

int descriptor() { return gDescriptor; }

int take()
{
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so with nothing pending the read fails and 0 is returned; a
    // short read counts as none too.
    if (gDescriptor < 0 || ::read(gDescriptor, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

} // namespace kiv_proxy::stopSignals
