#pragma once

#include <string>

namespace kiv_proxy {

// Where `kiv_proxy status` asks the running service. Its directory is the
// service's own (0700), the socket root's alone (0600).
inline constexpr char kControlSocketPath[] = "/run/kiv_proxy/control";

// A Unix-domain stream socket connected to `path`, or -1 with errno set.
// Never waits: with nobody listening it fails at once (ECONNREFUSED).
int connectControlSocket(const std::string& path);

// A socket listening at `path`, mode 0600, or -1 with errno set. `path`
// must not exist.
int listenControlSocket(const std::string& path);

} // namespace kiv_proxy
