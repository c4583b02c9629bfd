#pragma once

#include <string>

namespace terminal_sim {

// UTF-8 text in code page 866, as terminals that print it send their
// answers: Cyrillic letters become their single bytes, ASCII stays, and
// anything else the code page has no room for here becomes '?'.
std::string toCp866(const std::string& utf8);

} // namespace terminal_sim
