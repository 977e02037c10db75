#pragma once

#include "config/config.hpp"
#include "http/router.hpp"
#include "outbound/peer.hpp"

namespace naming {

// Registers handleNamingRequest at the exact path "/api/name", calling peers through `peers`.
// `config`, and whatever `peers` holds, must outlive the router.
void registerNamingEndpoint(http::Router& router, const config::Config& config,
                            outbound::PeerCall peers);

}  // namespace naming
