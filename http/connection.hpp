#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/client_limits.hpp"
#include "http/router.hpp"

namespace http {

// Serves one client connection until it closes: reads requests (pipelined ones included), routes
// them and writes the replies, holding the client to its time limits and its requests to the
// memory budget of `limits`. Never throws; a broken client ends only its own connection.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router, ClientLimits& limits);

}  // namespace http
