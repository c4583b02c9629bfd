#pragma once

#include <string>

// Where the service reads and keeps its files.
struct ServicePaths {
    std::string iniPath;
    // The issued cashier operations, the log archive and, unless UploadDir
    // says otherwise, the uploads; empty: none, they stay beside the
    // configuration and the program, as older installations expect.
    std::string stateDir;
};

// Runs the services of the proxy. After a stop in order (SIGTERM or SIGINT)
// the process ends with status 0. Returns only when the services cannot run,
// once the reason is in the log and on standard error; the caller ends with
// status 1.
void proxySvcStart(const ServicePaths& paths);

// Ends the process with `status` once the log is flushed. Services may still
// run on their own threads: no shared state is torn down under them.
[[noreturn]] void endProcess(int status);
