#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "outbound/client.hpp"

namespace llm {

// Asks DeepSeek (15 s budget), then Gemini (a fresh 20 s budget); returns the first non-empty
// answer, or nothing when both failed (each failure logged). The system prompt is not copied
// (thousands of calls may be waiting at once, and the service's prompt is a constant): its text
// must stay valid until the call completes. The replies take their memory through `replyRoom`.
boost::asio::awaitable<std::optional<std::string>> executeLLMRequest(
    outbound::OutboundClient& client, const config::Config& config, std::string_view systemPrompt,
    std::string userPrompt, outbound::ReplyRoom replyRoom = {});

}  // namespace llm
