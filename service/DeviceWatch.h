#pragma once

class ProxyConfig;

// The supervisor. Watches "/dev" for terminal devices being plugged in and
// out; once the watch is in place, tells systemd the service is ready and
// looks for the terminal's line, retrying every second without holding the
// serial lock. It closes the line on removal, looks again on arrival, and
// replaces a line reader that ended on its own. Returns the stop signal
// (SIGTERM or SIGINT) once one arrives, or 0 when no inotify instance can be
// made; the line is left as it is.
int watchTerminalDevices(const ProxyConfig& config);
