#pragma once

#include <optional>
#include <string>

namespace llm {

// What one model call gives: the answer text, or an error. On success the error is absent and
// the text may still be empty (the model answered, but with nothing usable).
struct ModelAnswer {
    std::string text;
    std::optional<std::string> error;
};

}  // namespace llm
