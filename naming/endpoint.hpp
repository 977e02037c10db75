#pragma once

#include "config/config.hpp"
#include "http/client.hpp"
#include "http/router.hpp"

namespace naming {

// Registers handleNamingRequest at the exact path "/api/name". `config` and `client` must outlive
// the router.
void registerNamingEndpoint(http::Router& router, const config::Config& config,
                            http::OutboundClient& client);

}  // namespace naming
