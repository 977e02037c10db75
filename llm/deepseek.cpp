#include "llm/deepseek.hpp"

#include "json/writer.hpp"
#include "llm/reply_walk.hpp"

namespace llm {

std::string deepSeekBody(std::string_view systemPrompt, std::string_view userPrompt) {
    std::string out;
    json::ObjectWriter body(out);
    body.key("messages");
    {
        json::ArrayWriter messages(out);
        auto message = [&](std::string_view content, std::string_view role) {
            messages.element();
            json::ObjectWriter m(out);
            m.key("content");
            json::appendString(out, content);
            m.key("role");
            json::appendString(out, role);
            m.close();
        };
        message(systemPrompt, "system");
        message(userPrompt, "user");
        messages.close();
    }
    body.key("model");
    json::appendString(out, "deepseek-chat");
    body.key("response_format");
    {
        json::ObjectWriter format(out);
        format.key("type");
        json::appendString(out, "json_object");
        format.close();
    }
    body.key("temperature");
    json::appendNumber(out, 0.7);
    body.close();
    return out;
}

ModelAnswer parseDeepSeekReply(long status, std::string_view body) {
    if (status != 200) return {{}, detail::statusError(status, body)};
    json::Value root = detail::decodeObject(body);
    const json::Value* first = detail::firstElement(root.find("choices"));
    if (!first) return {{}, "invalid DeepSeek response structure"};
    const json::Value* message = first->find("message");
    const json::Value* content = message ? message->find("content") : nullptr;
    const std::string* text = content ? content->asString() : nullptr;
    return {text ? *text : std::string(), std::nullopt};
}

boost::asio::awaitable<ModelAnswer> requestDeepSeek(const outbound::PeerCall& peer,
                                                    std::string_view key,
                                                    std::chrono::milliseconds deadline,
                                                    std::string_view systemPrompt,
                                                    std::string_view userPrompt) {
    outbound::OutboundRequest request;
    request.url = kDeepSeekUrl;
    request.headers = {"Content-Type: application/json",
                       "Authorization: Bearer " + std::string(key)};
    request.body = deepSeekBody(systemPrompt, userPrompt);
    request.timeout = deadline;

    outbound::OutboundResult result = co_await peer(std::move(request));
    if (!result.reply) co_return ModelAnswer{{}, std::move(result.error)};
    co_return parseDeepSeekReply(result.reply->status, result.reply->body);
}

}  // namespace llm
