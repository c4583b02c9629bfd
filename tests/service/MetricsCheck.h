#pragma once

#include <fstream>
#include <string>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace kiv_test {

// What check_metrics.py (Prometheus's own parser, HELP and TYPE for every
// metric, counters ending in _total) finds wrong with `text`; empty: nothing.
inline std::string metricsProblems(const std::string& text)
{
    TempDir dir;
    std::ofstream(dir / "metrics.prom") << text;
    // Debian's interpreter, which has the parser: another may come first on PATH.
    ChildProcess check({"/usr/bin/python3", KIV_METRICS_CHECK, dir / "metrics.prom"}, dir.path());
    if (!check.waitExit())
        return "the check did not end";
    return check.status() == 0 ? "" : check.out() + check.err() + "(status " + std::to_string(check.status()) + ")";
}

inline bool hasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

} // namespace kiv_test
