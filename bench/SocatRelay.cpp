/*
 * Starts socat on a free loopback port, forking a child for each connection onto the slave side of
 * a pty, and answers from the master side on a thread of its own. The constructor waits for the
 * listener, then creates an eventfd. The destructor signals that eventfd so the thread leaves its
 * poll, and joins the thread before closing it.
 */
#include "bench/SocatRelay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "bench/LoopbackListener.h"
#include "tests/service/RunningService.h"

namespace kiv_bench {

namespace {

std::vector<std::string> socatCommand(int port, const std::string& ptyPath)
{
    // -t 0: a connection's child leaves the pty as soon as the point of sale
    // closes; one still reading there could take the next sale's answer.
    const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
    return {"/usr/bin/socat", "-t", "0", listen, "FILE:" + ptyPath + ",raw,echo=0"};
}

} // namespace

// Members are built in declaration order, so _pty and _port already exist when _socat is built
// from them.
SocatRelay::SocatRelay(size_t requestSize, std::vector<uint8_t> answer)
    : _requestSize(requestSize), _answer(std::move(answer)), _port(kiv_test::freePort()),
      _socat(socatCommand(_port, _pty.slavePath()), _output.path())
{
    if (!waitListeningOnLoopback(_port))
        throw std::runtime_error("socat does not listen on port " + std::to_string(_port) + ": " + _socat.err());
    _wake = eventfd(0, EFD_CLOEXEC);
    if (_wake < 0)
        throw std::runtime_error("eventfd failed");
    _peer = std::thread([this] { answerRequests(); });
}

SocatRelay::~SocatRelay()
{
    eventfd_write(_wake, 1);
    _peer.join();
    close(_wake);
}

void SocatRelay::answerRequests()
{
    // Counts bytes only and ignores framing: with requestSize 100, reads of 150 and then 50 bytes
    // send one answer after each read.
    size_t unanswered = 0; // bytes of the request under way
    for (;;) {
        pollfd entries[] = {{_pty.master(), POLLIN, 0}, {_wake, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0 && errno != EINTR)
            return;
        // Any wake event ends the thread, even when the pty also has data waiting.
        if (entries[1].revents != 0)
            return;
        uint8_t chunk[4096];
        const ssize_t n = read(_pty.master(), chunk, sizeof chunk);
        // A zero read or a hard error on the master ends answering, while EAGAIN and EINTR only
        // retry.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
        if (n < 0)
            continue;
        for (unanswered += static_cast<size_t>(n); unanswered >= _requestSize; unanswered -= _requestSize)
            _pty.send(_answer);
    }
}

} // namespace kiv_bench
