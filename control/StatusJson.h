#pragma once

#include <optional>
#include <string>

#include "control/StatusSnapshot.h"

namespace kiv_proxy {

// The snapshot as the control socket answers it: a JSON object with the
// service's own members, then one object per part of the service.
std::string statusJson(const StatusSnapshot& snapshot);

// The snapshot back from that text; nothing when it is no such object.
// Members it does not find read as zero or empty.
std::optional<StatusSnapshot> statusFromJson(const std::string& text);

} // namespace kiv_proxy
