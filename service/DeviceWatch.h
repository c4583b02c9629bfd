#pragma once

class ProxyConfig;

// The supervisor. Watches "/dev" for terminal devices being plugged in and
// out; once the watch is in place, tells systemd the service is ready, opens
// the terminal's port, then stops the serial service on removal and reopens
// the port on arrival. Returns only when no inotify instance can be made.
void watchTerminalDevices(const ProxyConfig& config);
