#pragma once
// Looking up candidate characters and verses in the classics knowledge base. Best effort: every
// failure gives an empty candidate text and naming carries on without candidates.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "outbound/client.hpp"

namespace retrieval {

// Separator between passages in the candidate text.
inline constexpr std::string_view kPassageSeparator = "\n---\n";

// Asks the knowledge base at `difyUrl` (with `difyKey` as its bearer token) for passages matching
// `query` (10-second limit) and returns them joined, or an empty text. Logs a warning line only
// when the exchange itself fails (no connection, time limit, TLS).
boost::asio::awaitable<std::string> retrieveDifyCandidates(outbound::OutboundClient& client,
                                                           std::string_view difyUrl,
                                                           std::string_view difyKey,
                                                           std::string_view query,
                                                           outbound::ReplyRoom replyRoom = {});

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
