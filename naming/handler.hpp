#pragma once
// The /api/name handler and its pieces, apart from the registration the server's start-up calls.

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "config/config.hpp"
#include "http/exchange.hpp"
#include "http/message.hpp"
#include "outbound/peer.hpp"

namespace naming {

// A naming request is far below 1 KiB; it may still be as long as any handler may read, and
// anything over that is refused unread (413).
inline constexpr std::size_t kMaxRequestBody = http::kMaxBodyLimit;

// Sets the three cross-origin headers, replacing earlier values. Returns true when the request
// was a preflight (method exactly "OPTIONS") and `response` is now its complete answer.
bool setupCORS(http::Response& response, const http::Request& request);

// One naming request: method check, body, then Local Fallback or the AI pipeline (retrieval,
// prompts, model channel, reply shaping). Always yields exactly one reply. The knowledge base
// and the models are called through `peers`, each call's reply taking its memory from the
// exchange; `config` and `peers` must outlive the call.
boost::asio::awaitable<http::Response> handleNamingRequest(http::Exchange& exchange,
                                                           const config::Config& config,
                                                           const outbound::PeerCall& peers);

}  // namespace naming
