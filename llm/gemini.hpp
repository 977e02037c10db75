#pragma once
// The Gemini generateContent client, the second model of the channel, and the proxy rule that
// decides how it reaches the service.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "llm/answer.hpp"
#include "outbound/peer.hpp"

namespace llm {

inline constexpr std::string_view kGeminiBase =
    "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:generateContent";

// The address with "?key=" and the key appended as it is (the service expects it unescaped).
std::string geminiUrl(std::string_view key);

// {"contents":[{"parts":[{"text":system "\n\n用户输入内容:\n" user}]}],
//  "generationConfig":{"responseMimeType":"application/json","temperature":0.7}}
std::string geminiBody(std::string_view systemPrompt, std::string_view userPrompt);

// Reads a reply: non-200 is "HTTP status %d: %s"; no non-empty "candidates" array is
// "invalid Gemini response structure"; no non-empty candidates[0].content.parts array is
// "empty Gemini parts response"; otherwise parts[0].text when it is a text, else empty.
ModelAnswer parseGeminiReply(long status, std::string_view body);

// The proxy rule for the configured `proxy` value: nullopt means the shared default transport
// (empty setting, or an address that does not parse); otherwise the proxy to tunnel through,
// with a leading "socks5://" turned into "http://" (same host and port, spoken to as an HTTP
// proxy).
std::optional<std::string> geminiProxy(std::string_view setting);

// Sends through `peer` with `key` in the address, by the proxy rule for `proxySetting`, bounded
// by `deadline`. The prompts go into the request body when the call starts; their texts, the
// key, the setting and `peer` must stay valid until the call completes.
boost::asio::awaitable<ModelAnswer> requestGemini(
    const outbound::PeerCall& peer, std::string_view key, std::string_view proxySetting,
    std::chrono::milliseconds deadline, std::string_view systemPrompt, std::string_view userPrompt);

}  // namespace llm
