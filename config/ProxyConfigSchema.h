#pragma once

#include <string>

#include "config/schema.h"

inline constexpr char kProxyConfigSection[] = "Proxy";

// The schema of ProxyConfig.ini: the optional section "Proxy" with an optional
// single-valued option for each row of ProxyConfigKeys, in the table's order.
// LogsDir defaults to `defaultLogsDir`.
inicpp::schema proxyConfigSchema(const std::string& defaultLogsDir);
