#pragma once

#include <string_view>

namespace util {

// Writes one line (the text must end with its own line feed) to standard output in a single
// write, at once: lines from concurrent requests never interleave and a supervisor sees them as
// they happen.
void logLine(std::string_view line);

}  // namespace util
