#pragma once
// Looking up candidate characters and verses in the classics knowledge base. Best effort: every
// failure gives an empty candidate text and naming carries on without candidates.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "outbound/peer.hpp"

namespace retrieval {

// Separator between passages in the candidate text.
inline constexpr std::string_view kPassageSeparator = "\n---\n";

// What retrieval reads of the configuration: the knowledge base's address (DifyUrl, already
// without a final "/v1") and its key (DifyKey). The texts must outlive the call.
struct KnowledgeBase {
    std::string_view url;
    std::string_view key;
};

// Asks the knowledge base (the key as its bearer token) through `peer` for passages matching
// `query` (10-second limit) and returns them joined, or an empty text. Logs a warning line only
// when the exchange itself fails (no connection, time limit, TLS). `peer` must outlive the call.
boost::asio::awaitable<std::string> retrieveDifyCandidates(const outbound::PeerCall& peer,
                                                           KnowledgeBase knowledgeBase,
                                                           std::string_view query);

// The retrieval address: `difyUrl` (already without a final "/v1") +
// "/v1/datasets/<dataset>/retrieve".
std::string difyRetrieveUrl(std::string_view difyUrl);

// The request body: {"query":<query>}.
std::string difyQueryBody(std::string_view query);

// The candidate text from a reply: empty unless the status is 200 and the body is an object with
// a non-empty "records" array; each record's segment.content text is collected in order (an
// empty text too), records of another shape are skipped, and the texts are joined with
// kPassageSeparator.
std::string joinDifyRecords(long status, std::string_view body);

}  // namespace retrieval
