#pragma once

#include <string>

#include "config/config.hpp"

namespace llm {

// Replaces every configured key in `text` (as it is, and percent-encoded as it would stand in an
// address) with "***". Empty keys are skipped.
std::string maskKeys(std::string text, const config::Config& config);

}  // namespace llm
