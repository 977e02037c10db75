#pragma once
// Looking up candidate characters and verses in the classics knowledge base. Best effort: every
// failure gives an empty candidate text and naming carries on without candidates.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/client.hpp"
#include "naming/params.hpp"

namespace retrieval {

// Separator between passages in the candidate text.
inline constexpr std::string_view kPassageSeparator = "\n---\n";

// Asks the knowledge base for passages matching the family name and the favourable element
// (10-second limit) and returns them joined, or an empty text. Logs a warning line only when
// the exchange itself fails (no connection, time limit, TLS).
boost::asio::awaitable<std::string> retrieveDifyCandidates(http::OutboundClient& client,
                                                           const config::Config& config,
                                                           const naming::NamingParams& params);

// The retrieval address: `difyUrl` (already without a final "/v1") +
// "/v1/datasets/<dataset>/retrieve".
std::string difyRetrieveUrl(std::string_view difyUrl);

// The request body: {"query":"姓氏 <LastName>, 喜用五行 <Xishen>"}.
std::string difyQueryBody(const naming::NamingParams& params);

// False for an address that cannot form a request (control characters, a bad %-escape, a
// malformed host or port, a missing scheme before a colon). An address without scheme and host
// passes here; sending it then fails.
bool addressIsWellFormed(std::string_view url);

// The candidate text from a reply: empty unless the status is 200 and the body is an object with
// a non-empty "records" array; each record's segment.content text is collected in order (an
// empty text too), records of another shape are skipped, and the texts are joined with
// kPassageSeparator.
std::string joinDifyRecords(long status, std::string_view body);

}  // namespace retrieval
