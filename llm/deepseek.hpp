#pragma once
// The DeepSeek chat-completions client: both prompts in, the first choice's text out, with the
// model asked for a JSON object.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "llm/answer.hpp"
#include "outbound/client.hpp"

namespace llm {

inline constexpr std::string_view kDeepSeekUrl = "https://api.deepseek.com/chat/completions";

// {"messages":[{"content":system,"role":"system"},{"content":user,"role":"user"}],
//  "model":"deepseek-chat","response_format":{"type":"json_object"},"temperature":0.7}
std::string deepSeekBody(std::string_view systemPrompt, std::string_view userPrompt);

// Reads a reply: non-200 is "HTTP status %d: %s"; a 200 without a non-empty "choices" array is
// "invalid DeepSeek response structure"; otherwise choices[0].message.content when it is a text,
// else an empty text with no error.
ModelAnswer parseDeepSeekReply(long status, std::string_view body);

// Sends over the shared default transport (its proxy from the environment), bounded by
// `deadline` from connecting to the end of the reply. The prompts go into the request body when
// the call starts; their texts must stay valid until the call completes. The reply takes its
// memory through `replyRoom`.
boost::asio::awaitable<ModelAnswer> requestDeepSeek(outbound::OutboundClient& client,
                                                    const config::Config& config,
                                                    std::chrono::milliseconds deadline,
                                                    std::string_view systemPrompt,
                                                    std::string_view userPrompt,
                                                    outbound::ReplyRoom replyRoom = {});

}  // namespace llm
