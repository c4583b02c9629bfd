#pragma once

#include <string>

#include "control/StatusSnapshot.h"

namespace kiv_proxy {

// The snapshot in the Prometheus text exposition format: every metric with
// its HELP and TYPE lines, names beginning kiv_proxy_, counters ending in
// _total. Written to the metrics file and printed by `status --prometheus`.
std::string metricsText(const StatusSnapshot& snapshot);

} // namespace kiv_proxy
