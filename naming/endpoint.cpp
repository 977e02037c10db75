#include "naming/endpoint.hpp"

#include <optional>
#include <string>
#include <utility>

#include "http/plain_error.hpp"
#include "llm/failover.hpp"
#include "naming/handler.hpp"
#include "naming/params.hpp"
#include "naming/prompts.hpp"
#include "naming/reply.hpp"
#include "retrieval/dify.hpp"

namespace naming {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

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
                                                           outbound::OutboundClient& client) {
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

    std::optional<NamingParams> params = parseNamingParams(read.body);
    if (!params) {
        http::setPlainError(response, 400, "Invalid JSON");
        co_return response;
    }

    response.status = 200;
    response.headers.set("Content-Type", kJsonContentType);
    if (!config.aiMode()) {
        response.setBody(std::string(kFallbackMarker));
        co_return response;
    }

    std::string candidates = co_await retrieval::retrieveDifyCandidates(
        client, config.DifyUrl, config.DifyKey, knowledgeBaseQuery(*params));
    std::string userPrompt = composeUserPrompt(*params, candidates);
    std::optional<std::string> modelText =
        co_await llm::executeLLMRequest(client, config, kSystemPrompt, std::move(userPrompt));
    response.setBody(modelText ? shapeModelText(params->Bazi, std::move(*modelText))
                               : std::string(kFallbackMarker));
    co_return response;
}

void registerNamingEndpoint(http::Router& router, const config::Config& config,
                            outbound::OutboundClient& client) {
    router.add("/api/name", [&config, &client](http::Exchange& exchange) {
        return handleNamingRequest(exchange, config, client);
    });
}

}  // namespace naming
