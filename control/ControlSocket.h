#pragma once

#include <chrono>
#include <string>

namespace kiv_proxy {

// The service's own directory (0700): its lock and its control socket.
inline constexpr char kRuntimeDirectory[] = "/run/kiv_proxy";
// Where `kiv_proxy status` asks the running service; the socket is root's
// alone (0600).
inline constexpr char kControlSocketPath[] = "/run/kiv_proxy/control";
// How long a client waits for the service to take its command and answer.
inline constexpr std::chrono::seconds kControlAnswerWait{3};

// A Unix-domain stream socket connected to `path`, or -1 with errno set.
// Never waits: with nobody listening it fails at once (ECONNREFUSED).
int connectControlSocket(const std::string& path);

// A socket listening at `path`, mode 0600, or -1 with errno set. `path`
// must not exist.
int listenControlSocket(const std::string& path);

} // namespace kiv_proxy
