#include "retrieval/dify.hpp"

#include <chrono>
#include <utility>

#include "common/address.hpp"
#include "common/log.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace retrieval {
namespace {

// The deployment's knowledge base of classical texts (poetry and its commentaries), set at build
// time: GATEWAY_DATASET_ID in CMake, which checks its form when configuring.
constexpr std::string_view kDatasetId = GATEWAY_DATASET_ID;

constexpr std::chrono::seconds kRetrievalLimit{10};

}  // namespace

std::string difyRetrieveUrl(std::string_view difyUrl) {
    std::string url(difyUrl);
    url.append("/v1/datasets/").append(kDatasetId).append("/retrieve");
    return url;
}

std::string difyQueryBody(std::string_view query) {
    std::string body;
    json::ObjectWriter object(body);
    object.key("query");
    json::appendString(body, query);
    object.close();
    return body;
}

std::string joinDifyRecords(long status, std::string_view body) {
    if (status != 200) return {};
    // An unreadable body or one that is not an object holds no records.
    json::ReadResult read = json::readFirst(body);
    if (read.error) return {};
    const json::Value* records = read.value.find("records");
    if (!records || !records->asArray()) return {};

    std::string joined;
    bool first = true;
    for (const json::Value& record : *records->asArray()) {
        const json::Value* segment = record.find("segment");
        if (!segment || !segment->asObject()) continue;
        const json::Value* content = segment->find("content");
        if (!content || !content->asString()) continue;
        if (!first) joined.append(kPassageSeparator);
        first = false;
        joined.append(*content->asString());
    }
    return joined;
}

boost::asio::awaitable<std::string> retrieveDifyCandidates(const outbound::PeerCall& peer,
                                                           KnowledgeBase knowledgeBase,
                                                           std::string_view query) {
    outbound::OutboundRequest request;
    request.url = difyRetrieveUrl(knowledgeBase.url);
    // An address that cannot form a request by RFC 3986 is neither sent nor warned about.
    if (!common::addressIsWellFormed(request.url)) co_return std::string();
    request.headers = {"Content-Type: application/json",
                       "Authorization: Bearer " + std::string(knowledgeBase.key)};
    request.body = difyQueryBody(query);
    request.timeout = kRetrievalLimit;

    outbound::OutboundResult result = co_await peer(std::move(request));
    if (!result.reply) {
        common::logLine("[DIFY WARNING] RAG retrieval connection failed: " + result.error + "\n");
        co_return std::string();
    }
    co_return joinDifyRecords(result.reply->status, result.reply->body);
}

}  // namespace retrieval
