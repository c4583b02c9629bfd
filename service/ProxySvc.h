#pragma once

#include <string>

// Runs the services of the proxy. Returns only when they cannot run, once the
// reason is in the log and on standard error; the caller ends with status 1.
void proxySvcStart(const std::string& iniPath);
