#include "llm/gemini.hpp"

#include "json/writer.hpp"
#include "llm/reply_walk.hpp"
#include "outbound/address.hpp"

namespace llm {

std::string geminiUrl(std::string_view key) {
    std::string url(kGeminiBase);
    url += "?key=";
    url += key;
    return url;
}

std::string geminiBody(std::string_view systemPrompt, std::string_view userPrompt) {
    std::string text;
    text.reserve(systemPrompt.size() + userPrompt.size() + 32);
    text += systemPrompt;
    text += "\n\n用户输入内容:\n";
    text += userPrompt;

    std::string out;
    json::ObjectWriter body(out);
    body.key("contents");
    {
        json::ArrayWriter contents(out);
        contents.element();
        json::ObjectWriter content(out);
        content.key("parts");
        json::ArrayWriter parts(out);
        parts.element();
        json::ObjectWriter part(out);
        part.key("text");
        json::appendString(out, text);
        part.close();
        parts.close();
        content.close();
        contents.close();
    }
    body.key("generationConfig");
    {
        json::ObjectWriter generation(out);
        generation.key("responseMimeType");
        json::appendString(out, "application/json");
        generation.key("temperature");
        json::appendNumber(out, 0.7);
        generation.close();
    }
    body.close();
    return out;
}

ModelAnswer parseGeminiReply(long status, std::string_view body) {
    if (status != 200) return {{}, detail::statusError(status, body)};
    json::Value root = detail::decodeObject(body);
    const json::Value* candidate = detail::firstElement(root.find("candidates"));
    if (!candidate) return {{}, "invalid Gemini response structure"};
    const json::Value* content = candidate->find("content");
    const json::Value* part = detail::firstElement(content ? content->find("parts") : nullptr);
    if (!part) return {{}, "empty Gemini parts response"};
    const json::Value* text = part->find("text");
    const std::string* value = text ? text->asString() : nullptr;
    return {value ? *value : std::string(), std::nullopt};
}

std::optional<std::string> geminiProxy(std::string_view setting) {
    if (setting.empty()) return std::nullopt;
    std::string proxy(setting);
    constexpr std::string_view socks = "socks5://";
    if (proxy.size() >= socks.size() && proxy.starts_with(socks))
        proxy.replace(0, socks.size(), "http://");
    // Any scheme parses here; one the transport cannot speak fails the call itself, with an
    // error, rather than quietly going another way. Without libcurl nothing parses, and the call
    // fails anyway, with the reason, whatever transport it takes.
    if (!outbound::isAbsoluteAddress(proxy)) return std::nullopt;
    return proxy;
}

boost::asio::awaitable<ModelAnswer> requestGemini(const outbound::PeerCall& peer,
                                                  std::string_view key,
                                                  std::string_view proxySetting,
                                                  std::chrono::milliseconds deadline,
                                                  std::string_view systemPrompt,
                                                  std::string_view userPrompt) {
    outbound::OutboundRequest request;
    request.url = geminiUrl(key);
    request.headers = {"Content-Type: application/json"};
    request.body = geminiBody(systemPrompt, userPrompt);
    request.timeout = deadline;
    if (auto proxy = geminiProxy(proxySetting)) request.proxy = std::move(*proxy);

    outbound::OutboundResult result = co_await peer(std::move(request));
    if (!result.reply) co_return ModelAnswer{{}, std::move(result.error)};
    co_return parseGeminiReply(result.reply->status, result.reply->body);
}

}  // namespace llm
