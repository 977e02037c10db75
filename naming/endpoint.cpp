#include "naming/endpoint.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/plain_error.hpp"
#include "json/writer.hpp"
#include "llm/failover.hpp"
#include "naming/handler.hpp"
#include "naming/params.hpp"
#include "naming/prompts.hpp"
#include "naming/reply.hpp"
#include "retrieval/dify.hpp"

namespace naming {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// What an AI-mode request builds from its body is counted in the memory budget before it is
// built, and given back when it is freed; the peers' replies are counted as they arrive.
// Bounds, with the fixed wording and JSON around each text:
constexpr std::size_t kAround = 1024;

// The parsed request (its texts at most the body's bytes) and the knowledge-base query made of
// two of them.
std::size_t requestCopies(std::size_t body) { return 2 * body + kAround; }

// The user prompt: the request's texts, the candidates and the fixed wording.
std::size_t promptSize(const NamingParams& params, std::string_view candidates) {
    return params.LastName.size() + params.Gender.size() + params.Bazi.BaziStr.size() +
           params.Bazi.WuxingStr.size() + params.Bazi.Xishen.size() + candidates.size() + kAround;
}

// One model's request body (the calls go one after the other): both prompts as JSON texts.
std::size_t modelBodySize(std::string_view userPrompt) {
    return json::quotedSize(kSystemPrompt) + json::quotedSize(userPrompt) + kAround;
}

// The reply: the chart's texts as JSON, and the model's text written again as JSON (each byte
// of it at most six: a control character or < > & as \u00xx).
std::size_t replySize(const BaziData& bazi, std::string_view modelText) {
    return json::quotedSize(bazi.GenderTxt) + json::quotedSize(bazi.BaziStr) +
           json::quotedSize(bazi.WuxingStr) + json::quotedSize(bazi.Xishen) + 6 * modelText.size() +
           kAround;
}

// The calls made for one request: each reply takes its memory through `replyRoom` as it arrives.
outbound::PeerCall accountedTo(const outbound::PeerCall& peers, outbound::ReplyRoom replyRoom) {
    return [&peers, replyRoom = std::move(replyRoom)](outbound::OutboundRequest request) {
        request.replyRoom = replyRoom;
        return peers(std::move(request));
    };
}

}  // namespace

bool setupCORS(http::Response& response, const http::Request& request) {
    response.headers.set("Access-Control-Allow-Origin", "*");
    response.headers.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
    response.headers.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (request.method != "OPTIONS") return false;
    response.status = 200;
    response.body.clear();
    return true;
}

boost::asio::awaitable<http::Response> handleNamingRequest(http::Exchange& exchange,
                                                           const config::Config& config,
                                                           const outbound::PeerCall& peers) {
    http::Response response;
    if (setupCORS(response, exchange.request())) co_return response;
    if (exchange.request().method != "POST") {
        http::setPlainError(response, 405, "Method Not Allowed");
        co_return response;
    }

    http::BodyRead read = co_await exchange.readBody(kMaxRequestBody);
    switch (read.status) {
        case http::BodyRead::Status::complete:
            break;
        case http::BodyRead::Status::tooLarge:
            http::setPlainError(response, 413, "Request Entity Too Large");
            response.closeAfter = true;
            co_return response;
        case http::BodyRead::Status::failed:
            http::setPlainError(response, 400, "Bad Request");
            co_return response;
    }

    // A Local Fallback reply is made without waiting on anything: nothing is held meanwhile.
    http::MemoryHold copies;
    if (config.aiMode()) {
        copies = co_await exchange.holdMemory(requestCopies(read.body.size()));
        if (!copies) co_return response;
    }
    std::optional<NamingParams> params = parseNamingParams(read.body);
    if (!params) {
        http::setPlainError(response, 400, "Invalid JSON");
        co_return response;
    }
    // Accepted and never used: not kept (a list of many empty texts takes many times its bytes).
    params->BirthDate = std::string();
    params->Wuxing = std::vector<std::string>();

    response.status = 200;
    response.headers.set("Content-Type", kJsonContentType);
    if (!config.aiMode()) {
        response.setBody(std::string(kFallbackMarker));
        co_return response;
    }

    const outbound::PeerCall calls = accountedTo(peers, exchange.memoryForPeerReplies());
    std::string candidates;
    {
        const std::string query = knowledgeBaseQuery(*params);
        http::MemoryHold queryBody =
            co_await exchange.holdMemory(json::quotedSize(query) + kAround);
        if (!queryBody) co_return response;
        candidates = co_await retrieval::retrieveDifyCandidates(
            calls, {.url = config.DifyUrl, .key = config.DifyKey}, query);
    }
    std::optional<std::string> modelText;
    {
        http::MemoryHold prompt = co_await exchange.holdMemory(promptSize(*params, candidates));
        if (!prompt) co_return response;
        std::string userPrompt = composeUserPrompt(*params, candidates);
        http::MemoryHold modelBody = co_await exchange.holdMemory(modelBodySize(userPrompt));
        if (!modelBody) co_return response;
        const llm::ModelSettings models{.deepSeekKey = config.DeepSeekKey,
                                        .geminiKey = config.GeminiKey,
                                        .proxy = config.Proxy};
        modelText =
            co_await llm::executeLLMRequest(calls, models, kSystemPrompt, std::move(userPrompt));
    }
    if (!modelText) {
        response.setBody(std::string(kFallbackMarker));
        co_return response;
    }
    http::MemoryHold reply = co_await exchange.holdMemory(replySize(params->Bazi, *modelText));
    if (!reply) co_return response;
    reply.keepUntilReplyWritten();
    response.setBody(shapeModelText(params->Bazi, std::move(*modelText)));
    co_return response;
}

void registerNamingEndpoint(http::Router& router, const config::Config& config,
                            outbound::PeerCall peers) {
    router.add("/api/name", [&config, peers = std::move(peers)](http::Exchange& exchange) {
        return handleNamingRequest(exchange, config, peers);
    });
}

}  // namespace naming
