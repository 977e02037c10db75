#include "retrieval/dify.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "common/ascii.hpp"
#include "common/log.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace retrieval {
namespace {

// The deployment's knowledge base of classical texts (poetry and its commentaries), set at build
// time: GATEWAY_DATASET_ID in CMake, which checks its form when configuring.
constexpr std::string_view kDatasetId = GATEWAY_DATASET_ID;

constexpr std::chrono::seconds kRetrievalLimit{10};

using common::isAsciiAlpha;
using common::isAsciiDigit;
using common::isHexDigit;

// Every '%' must start a two-digit hex escape.
bool escapesValid(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
        i += 2;
    }
    return true;
}

bool hostCharAllowed(unsigned char c) {
    if (c >= 0x80 || isAsciiAlpha(static_cast<char>(c)) || isAsciiDigit(static_cast<char>(c)))
        return true;
    return std::string_view("!$&'()*+,;=:[]<>\"-_.~%").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

bool userinfoCharAllowed(char c) {
    return isAsciiAlpha(c) || isAsciiDigit(c) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

bool portValid(std::string_view port) {  // ":digits", or ":" alone
    if (port.empty() || port.front() != ':') return false;
    for (char c : port.substr(1))
        if (!isAsciiDigit(c)) return false;
    return true;
}

bool authorityValid(std::string_view authority) {
    std::string_view host = authority;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        for (char c : authority.substr(0, at))
            if (!userinfoCharAllowed(c)) return false;
        host = authority.substr(at + 1);
    }
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view after = host.substr(close + 1);
        if (!after.empty() && !portValid(after)) return false;
    } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!portValid(host.substr(colon))) return false;
    }
    for (unsigned char c : host)
        if (!hostCharAllowed(c)) return false;
    return escapesValid(host);
}

}  // namespace

bool addressIsWellFormed(std::string_view url) {
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;

    std::string_view rest = url;
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        if (!escapesValid(rest.substr(hash + 1))) return false;
        rest = rest.substr(0, hash);
    }

    // A scheme is letters first, then letters, digits, '+', '-' or '.', up to the first colon.
    bool hasScheme = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (isAsciiAlpha(c)) continue;
        if (isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return false;  // a colon with no scheme before it
            hasScheme = true;
            rest = rest.substr(i + 1);
        }
        break;
    }
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

    if (hasScheme && !rest.starts_with('/')) return true;  // opaque form, e.g. "mailto:x"
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        if (!authorityValid(rest.substr(0, slash))) return false;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (!hasScheme) {
        // A relative reference: its first segment must not look like a scheme.
        std::string_view first = rest.substr(0, rest.find('/'));
        if (first.find(':') != std::string_view::npos) return false;
    }
    return escapesValid(rest);
}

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
    if (!addressIsWellFormed(request.url)) co_return std::string();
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
