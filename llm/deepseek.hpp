#pragma once
// The DeepSeek chat-completions client: both prompts in, the first choice's text out, with the
// model asked for a JSON object.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "llm/answer.hpp"
#include "outbound/peer.hpp"

namespace llm {

inline constexpr std::string_view kDeepSeekUrl = "https://api.deepseek.com/chat/completions";

// {"messages":[{"content":system,"role":"system"},{"content":user,"role":"user"}],
//  "model":"deepseek-chat","response_format":{"type":"json_object"},"temperature":0.7}
std::string deepSeekBody(std::string_view systemPrompt, std::string_view userPrompt);

// Reads a reply: non-200 is "HTTP status %d: %s"; a 200 without a non-empty "choices" array is
// "invalid DeepSeek response structure"; otherwise choices[0].message.content when it is a text,
// else an empty text with no error.
ModelAnswer parseDeepSeekReply(long status, std::string_view body);

// Sends through `peer` over the shared default transport (its proxy from the environment), with
// `key` as the bearer token, bounded by `deadline` from connecting to the end of the reply. The
// prompts go into the request body when the call starts; their texts, the key and `peer` must
// stay valid until the call completes.
boost::asio::awaitable<ModelAnswer> requestDeepSeek(const outbound::PeerCall& peer,
                                                    std::string_view key,
                                                    std::chrono::milliseconds deadline,
                                                    std::string_view systemPrompt,
                                                    std::string_view userPrompt);

}  // namespace llm
