#pragma once

#include <string_view>

namespace common {

// Writes one line (the text ends with its own line feed) to standard output in a single write,
// at once: lines from concurrent requests never interleave and a supervisor sees them as they
// happen. Every line passes formatLogLine (log_line.hpp) first: whatever a peer's text quoted in
// it holds, it is written as one line of bounded length, with control characters escaped, and no
// configured key and no password of an address (configured, from the proxy environment
// variables, or quoted in the line) is ever written.
void logLine(std::string_view line);

// Adds to what every later line hides. Start-up registers the configuration's secrets here
// before the first line that could show them; the proxy variables of the environment are known
// from the start.
void hideSecret(std::string_view value);
void hideAddressPassword(std::string_view address);

}  // namespace common
