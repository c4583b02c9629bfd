#pragma once

#include <string>

#include "control/StatusSnapshot.h"

namespace kiv_proxy {

// The snapshot as a short summary for a person, a few lines per part.
std::string statusSummary(const StatusSnapshot& snapshot);

} // namespace kiv_proxy
