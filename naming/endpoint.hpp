#pragma once

#include "config/config.hpp"
#include "http/router.hpp"
#include "outbound/client.hpp"

namespace naming {

// Registers handleNamingRequest at the exact path "/api/name". `config` and `client` must outlive
// the router.
void registerNamingEndpoint(http::Router& router, const config::Config& config,
                            outbound::OutboundClient& client);

}  // namespace naming
