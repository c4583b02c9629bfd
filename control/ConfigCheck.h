#pragma once

#include <ostream>
#include <string>

namespace kiv_proxy {

// kiv_proxy --check-config: prints `Key = value` for every key, the value a
// start would run with, in table order, then what a start would repair or
// refuse, one line each ("no problems found" when nothing). Writes nothing to
// disk. Returns the exit status: 0 when a start uses the file as written or
// only adds missing keys (notes), 1 when the file is missing, unreadable or
// unparsable or a value is unusable (errors).
int checkConfig(const std::string& configPath, std::ostream& out);

} // namespace kiv_proxy
