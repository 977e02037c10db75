#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/client.hpp"

namespace llm {

// The 27 bytes the page takes as "name the child yourself".
inline constexpr std::string_view kFallbackMarker = R"({"status":"local_fallback"})";

// Asks DeepSeek (15 s budget), then Gemini (a fresh 20 s budget); returns the first non-empty
// answer, or the fallback marker. Never fails. The system prompt is not copied (thousands of
// calls may be waiting at once, and the service's prompt is a constant): its text must stay
// valid until the call completes.
boost::asio::awaitable<std::string> executeLLMRequest(http::OutboundClient& client,
                                                      const config::Config& config,
                                                      std::string_view systemPrompt,
                                                      std::string userPrompt);

}  // namespace llm
