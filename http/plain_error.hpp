#pragma once

#include <string_view>

#include "http/message.hpp"

namespace http {

// Answers with a plain-text error: sets Content-Type "text/plain; charset=utf-8" and
// X-Content-Type-Options "nosniff" (keeping every other header already set), the status, and
// the message followed by one line feed as the body.
void setPlainError(Response& response, int status, std::string_view message);

}  // namespace http
