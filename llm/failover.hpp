#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "outbound/peer.hpp"

namespace llm {

// What the model channel reads of the configuration: the two keys and the proxy setting that
// only the Gemini call honours. The texts must outlive the call.
struct ModelSettings {
    std::string_view deepSeekKey;
    std::string_view geminiKey;
    std::string_view proxy;
};

// Asks DeepSeek (15 s budget), then Gemini (a fresh 20 s budget); returns the first non-empty
// answer, or nothing when both failed (each failure logged). The system prompt is not copied
// (thousands of calls may be waiting at once, and the service's prompt is a constant): its text
// must stay valid until the call completes, and so must `peer`, through which both models are
// called.
boost::asio::awaitable<std::optional<std::string>> executeLLMRequest(const outbound::PeerCall& peer,
                                                                     ModelSettings settings,
                                                                     std::string_view systemPrompt,
                                                                     std::string userPrompt);

}  // namespace llm
